/*
 * Turns the text of a replay script into adapters and steps, or into an error naming the first bad
 * line. parse_replay_script cuts the text into lines, drops blank and "#" lines, and hands each
 * other one, parsed as JSON, to read_line with a fresh LineReader. read_line picks the kind of
 * line by its keys and lets the reader convert the fields. Known carries declared names from line
 * to line, so a peripheral or adapter must be declared above the line that refers to it. Problems
 * travel through LineReader::problem, and half-read steps vanish with the script when parsing
 * stops.
 */
#include "bluetooth/replay/replay_script.hh"

#include <nlohmann/json.hpp>
#include <set>

#include "bluetooth/frames.hh"
#include "common/encoding.hh"
#include "common/json_depth.hh"

namespace uvo::bluetooth {
namespace {

using Json = nlohmann::json;

// Reads one line of a script; the first problem is kept, and the readers answer empty values
// from then on, so a line is checked to its end and reported once.
class LineReader {
 public:
  std::optional<std::string> problem;

  void fail(std::string text) {
    if (!problem) problem = std::move(text);
  }

  // Two digits make one byte, high half first: "0157" gives 0x01, 0x57. An empty string is valid
  // and gives no bytes. The even length checked first keeps s[i + 1] inside the text.
  Bytes hex(const Json& v, std::string_view what) {
    const std::string s = v.is_string() ? v.get<std::string>() : "";
    // fail() returns nothing, so the comma lets one statement record the problem and return the
    // empty value; the other readers do the same.
    if (!v.is_string() || s.size() % 2 != 0) return fail(std::string(what) + " must be hexadecimal pairs"), Bytes{};
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
      if (hi < 0 || lo < 0) return fail(std::string(what) + " must be hexadecimal pairs"), Bytes{};
      out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
  }

  // Callers pass null for a missing key, which is then reported as "bad UUID null".
  Uuid uuid(const Json& v) {
    if (v.is_string())
      if (auto u = Uuid::parse(v.get<std::string>())) return *u;
    return fail("bad UUID " + v.dump()), Uuid{};
  }

  std::string text(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) return fail(std::string("\"") + key + "\" must be text"), "";
    return it->get<std::string>();
  }

  // The address as the library gives it; anything else would reach the frame lines.
  std::string address(const Json& line, const char* key) {
    std::string text = this->text(line, key);
    // After a problem the text may be the empty string from text(); checking it would add nothing,
    // as the first problem stays.
    if (!problem && !is_library_address(text))
      return fail(std::string("\"") + key + "\" must be an address such as A4:C1:38:12:AB:34"), "";
    return text;
  }

  // A missing state arrives as null, equals none of the three words and fails; only the word
  // "unknown" gives AdapterState::unknown without a problem.
  AdapterState state(const Json& v) {
    if (v == "on") return AdapterState::powered_on;
    if (v == "off") return AdapterState::powered_off;
    if (v != "unknown") fail("state must be \"on\", \"off\" or \"unknown\"");
    return AdapterState::unknown;
  }

  Duration millis(const Json& v, const char* what) {
    // Negative numbers and fractions, even 500.0, are not unsigned integers to the JSON library,
    // so they are refused before the conversion below.
    if (!v.is_number_unsigned()) return fail(std::string(what) + " must be a whole number of milliseconds"), Duration{};
    // Larger values would overflow the clock's nanoseconds once added to the present.
    if (v.get<std::uint64_t>() > max_replay_millis) return fail(std::string(what) + " is too long"), Duration{};
    return std::chrono::milliseconds(v.get<std::uint64_t>());
  }

  std::map<std::uint16_t, Bytes> manufacturer_data(const Json& v) {
    std::map<std::uint16_t, Bytes> out;
    if (!v.is_object()) return fail("manufacturer data must be an object"), out;
    for (const auto& [key, value] : v.items()) {
      // Four hexadecimal digits fit in 16 bits, so after this check std::stoul cannot throw and
      // the cast loses nothing: "0157" becomes 0x0157, which is 343.
      if (key.size() != 4 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        fail("company identifier " + key + " must be 4 hexadecimal digits");
        continue;
      }
      out[static_cast<std::uint16_t>(std::stoul(key, nullptr, 16))] = hex(value, "manufacturer data");
    }
    return out;
  }

  std::map<Uuid, Bytes> service_data(const Json& v) {
    std::map<Uuid, Bytes> out;
    if (!v.is_object()) return fail("service data must be an object"), out;
    // The key is wrapped in a JSON string to pass through uuid(). A bad key files its bytes under
    // an empty Uuid, which goes no further because the recorded problem ends the parse.
    for (const auto& [key, value] : v.items()) out[uuid(key)] = hex(value, "service data");
    return out;
  }

  std::vector<Uuid> services(const Json& v) {
    std::vector<Uuid> out;
    if (!v.is_array()) return fail("services must be a list"), out;
    for (const auto& item : v) out.push_back(uuid(item));
    return out;
  }

  // For name and rssi the outer optional says that the line mentions the field, and the inner one
  // holds the value. Null sets the outer and leaves the inner empty, so "has no name" stays
  // distinct from "not mentioned".
  ReplayProperties properties(const Json& line, const std::string& address) {
    ReplayProperties p;
    p.address = address;
    if (auto it = line.find("name"); it != line.end()) {
      if (it->is_string()) p.name = std::optional<std::string>(it->get<std::string>());
      else if (it->is_null()) p.name = std::optional<std::string>();
      else fail("name must be text or null");
    }
    if (auto it = line.find("rssi"); it != line.end()) {
      if (it->is_number_integer() && *it >= -32768 && *it <= 32767) p.rssi = std::optional<std::int16_t>(it->get<std::int16_t>());
      else if (it->is_null()) p.rssi = std::optional<std::int16_t>();
      else fail("rssi must be a whole number or null");
    }
    if (auto it = line.find("manufacturerData"); it != line.end()) p.manufacturer_data = manufacturer_data(*it);
    if (auto it = line.find("serviceData"); it != line.end()) p.service_data = service_data(*it);
    // An empty list still sets the optional, unlike a missing key.
    if (auto it = line.find("services"); it != line.end()) p.services = services(*it);
    return p;
  }

  // Each name adds its bit, so order and repeats do not matter: ["read", "notify"] gives 0x02 |
  // 0x10 = 0x12. An empty list gives 0.
  std::uint8_t property_bits(const Json& v) {
    static const std::pair<const char*, std::uint8_t> table[] = {
        {"broadcast", 0x01}, {"read", 0x02},     {"writeWithoutResponse", 0x04},
        {"write", 0x08},     {"notify", 0x10},   {"indicate", 0x20}};
    if (!v.is_array()) return fail("properties must be a list"), 0;
    std::uint8_t bits = 0;
    for (const auto& item : v) {
      bool known = false;
      for (const auto& [name, bit] : table)
        if (item == name) {
          bits |= bit;
          known = true;
        }
      if (!known) fail("unknown property " + item.dump());
    }
    return bits;
  }

  ReplayGatt gatt(const Json& line, const std::string& address) {
    ReplayGatt g;
    g.address = address;
    if (auto it = line.find("characteristics"); it != line.end()) {
      if (!it->is_array()) fail("characteristics must be a list");
      else
        for (const auto& c : *it) {
          if (!c.is_object()) {
            fail("a characteristic must be an object");
            continue;
          }
          // size() is read before the push, so entries are named char0, char1 and so on in list
          // order. A missing uuid or service becomes null and fails in uuid(); missing properties
          // count as an empty list.
          g.characteristics.push_back({"char" + std::to_string(g.characteristics.size()), uuid(c.value("uuid", Json())),
                                       uuid(c.value("service", Json())), property_bits(c.value("properties", Json::array()))});
        }
    }
    if (auto it = line.find("notifications"); it != line.end()) {
      if (!it->is_array()) fail("notifications must be a list");
      else
        for (const auto& n : *it) {
          if (!n.is_object()) {
            fail("a notification must be an object");
            continue;
          }
          // Only "after" may be left out, meaning no delay; a missing uuid or value becomes null
          // and fails in its reader.
          g.notifications.push_back({n.contains("after") ? millis(n["after"], "after") : Duration{},
                                     uuid(n.value("uuid", Json())), hex(n.value("value", Json()), "value")});
        }
    }
    // Without the key, g.then keeps the disconnect from its declaration.
    if (auto it = line.find("then"); it != line.end()) {
      if (*it == "disconnect") g.then = ReplayGatt::Then::disconnect;
      else if (*it == "end") g.then = ReplayGatt::Then::end;
      else if (*it == "stay") g.then = ReplayGatt::Then::stay;
      else fail("then must be \"disconnect\", \"end\" or \"stay\"");
    }
    if (line.contains("connectAfter")) g.connect_after = millis(line["connectAfter"], "connectAfter");
    if (line.contains("connectError")) g.connect_error = text(line, "connectError");
    if (auto it = line.find("connectHangs"); it != line.end()) {
      if (it->is_boolean()) g.connect_hangs = it->get<bool>();
      else fail("connectHangs must be true or false");
    }
    return g;
  }
};

// Names declared by the lines read so far. Later lines are checked against them, and a second
// adapter line with the same name is refused.
struct Known {
  std::set<std::string> peripherals;
  std::set<std::string> adapters;
};

// Adds at most one adapter or step per line. A step may be added even after a problem, because the
// caller then drops the whole script.
void read_line(LineReader& in, const Json& line, ReplayScript& script, Known& known) {
  if (!line.is_object()) return in.fail("not a JSON object");
  // Tested first because event lines also carry "adapter" or "peripheral" and would otherwise be
  // taken for declarations.
  if (line.contains("event")) {
    ReplayEvent e;
    e.kind = in.text(line, "event");
    if (e.kind == "adapterState") {
      e.adapter = in.text(line, "adapter");
      if (!in.problem && !known.adapters.contains(e.adapter)) in.fail("unknown adapter " + e.adapter);
      e.state = in.state(line.value("state", Json()));
    } else if (e.kind != "streamEnd") {
      // Read before the kind is checked, so an unknown kind without a peripheral is reported for
      // the missing address, not for its kind.
      e.data.address = in.address(line, "peripheral");
      if (!in.problem && !known.peripherals.contains(e.data.address)) in.fail("unknown peripheral " + e.data.address);
      if (e.kind == "manufacturerData") e.data.manufacturer_data = in.manufacturer_data(line.value("data", Json()));
      else if (e.kind == "serviceData") e.data.service_data = in.service_data(line.value("data", Json()));
      else if (e.kind == "services") e.data.services = in.services(line.value("services", Json()));
      else if (e.kind != "discovered" && e.kind != "updated") in.fail("unknown event " + e.kind);
    }
    script.steps.emplace_back(std::move(e));
  } else if (line.contains("adapter")) {
    // Any stored step closes the adapter section, even a peripheral line that comes before the
    // first wait or event.
    if (!script.steps.empty()) return in.fail("adapters come before every other line");
    const std::string name = in.text(line, "adapter");
    if (!known.adapters.insert(name).second) return in.fail("adapter " + name + " twice");
    script.adapters.push_back({name, line.contains("state") ? in.state(line["state"]) : AdapterState::powered_on});
  } else if (line.contains("peripheral")) {
    const std::string address = in.address(line, "peripheral");
    // A repeated address is fine here: the set keeps one entry, while each line still becomes its
    // own step.
    known.peripherals.insert(address);
    script.steps.emplace_back(in.properties(line, address));
  } else if (line.contains("gatt")) {
    const std::string address = in.address(line, "gatt");
    if (!in.problem && !known.peripherals.contains(address)) in.fail("unknown peripheral " + address);
    script.steps.emplace_back(in.gatt(line, address));
  } else if (line.contains("wait")) {
    script.steps.emplace_back(ReplayWait{in.millis(line["wait"], "wait")});
  } else {
    in.fail("a line needs one of adapter, peripheral, gatt, wait or event");
  }
}

}  // namespace

Result<ReplayScript> parse_replay_script(std::string_view text) {
  ReplayScript script;
  Known known;
  std::size_t number = 0;
  // The <= allows one more pass over the empty rest after a final newline. For "a\n", of size 2,
  // start goes 0, 2, 3: the pass at 2 sees an empty line and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank and "#" lines are skipped, so the number matches the line in the file.
    ++number;
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    if (raw.empty() || raw.front() == '#') continue;
    // Runs before Json::parse, so a line it rejects never reaches the parser.
    if (auto too_deep = json_depth_error(raw)) return error("line " + std::to_string(number) + ": " + *too_deep);
    LineReader in;
    // With exceptions turned off, a syntax error yields a discarded value. That is not an object,
    // so read_line reports it as "not a JSON object".
    read_line(in, Json::parse(raw, nullptr, false), script, known);
    if (in.problem) return error("line " + std::to_string(number) + ": " + *in.problem);
  }
  return script;
}

}  // namespace uvo::bluetooth
