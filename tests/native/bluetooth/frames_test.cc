/*
 * Checks the text lines built from device labels, UUIDs and payload bytes, and the events that
 * carry them. Expected lines come from a JSON fixture, where line_for picks the formatter by each
 * case's form, and from tables in the tests. The emitter tests record events with RecordingApp and
 * lock the runtime's mutex only once they have finished emitting, because emit takes it too.
 */
#include "bluetooth/frames.hh"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bluetooth/native/runtime.hh"
#include "fake_central.hh"

namespace uvo::bluetooth {
namespace {

using nlohmann::json;

// Two hex digits make a byte and an odd last digit is left out, so malformed fixture text can
// shorten the result.
Bytes bytes_of(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A null name or rssi becomes an empty optional. Both keys must be present in the case, because
// operator[] on a const json may not be used with a missing key.
DeviceLabel label_of(const json& j) {
  std::optional<std::string> name;
  if (j["name"].is_string()) name = j["name"].get<std::string>();
  std::optional<std::int16_t> rssi;
  if (j["rssi"].is_number()) rssi = j["rssi"].get<std::int16_t>();
  return make_device_label(j["address"].get<std::string>(), name, rssi);
}

// The line the emitters make for one case of the shared fixture, or none.
std::optional<std::string> line_for(const json& c) {
  const DeviceLabel label = label_of(c["label"]);
  const std::string form = c["form"];
  if (form == "meta") {
    std::map<std::uint16_t, Bytes> manufacturer;
    // Identifiers are hex text. The single byte is filler, since the META line lists identifiers
    // and not data, and a repeated identifier collapses in the map.
    for (const auto& id : c["companyIds"]) manufacturer[static_cast<std::uint16_t>(std::stoul(id.get<std::string>(), nullptr, 16))] = {1};
    return meta_line(label, manufacturer);
  }
  const Bytes bytes = bytes_of(c["hex"]);
  if (form == "scale") return scale_line(label, c["service"].get<std::string>(), bytes, c["type"].get<std::string>());
  if (form == "service") {
    return payload_line(label, c["kind"].get<std::string>(), service_code(*Uuid::parse(c["uuid"].get<std::string>())), bytes);
  }
  // Other forms give their code as written, without the shortening done by service_code.
  return payload_line(label, c["kind"].get<std::string>(), c["code"].get<std::string>(), bytes);
}

TEST(FrameLines, SharedFixtureByteForByte) {
  std::ifstream in(std::string(UVO_SOURCE_DIR) + "/tests/fixtures/frame_lines.json");
  ASSERT_TRUE(in) << "tests/fixtures/frame_lines.json";
  const json fixture = json::parse(in);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(fixture["lines"].empty());
  for (const auto& c : fixture["lines"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    const auto line = line_for(c);
    if (c["line"].is_null())
      EXPECT_FALSE(line.has_value()) << *line;
    else
      EXPECT_EQ(line.value_or("<none>"), c["line"].get<std::string>());
  }
}

TEST(FrameLines, CompanyIdentifiersAreSortedNumericallyAndOnce) {
  EXPECT_EQ(format_company_ids({0x1234, 0x00FF, 0x1234, 0x0157}), "00FF,0157,1234");
  // 0x000A keeps its leading zeros: identifiers are written with four digits.
  EXPECT_EQ(format_company_ids({0xFFFF, 0x000A}), "000A,FFFF");
  EXPECT_EQ(format_company_ids({}), "");
}

TEST(FrameLines, ServiceCodesShortenOnlyTheBaseUuid) {
  // The third row differs from the base UUID in the upper half of its first group and the fourth
  // in its last digit, so both stay long. Upper-case input comes out in lower case.
  const struct {
    const char* uuid;
    const char* code;
  } cases[] = {
      {"0000fe95-0000-1000-8000-00805f9b34fb", "fe95"},
      {"0000181B-0000-1000-8000-00805F9B34FB", "181b"},
      {"0001181b-0000-1000-8000-00805f9b34fb", "0001181b-0000-1000-8000-00805f9b34fb"},  // 32-bit
      {"0000181b-0000-1000-8000-00805f9b34fc", "0000181b-0000-1000-8000-00805f9b34fc"},
      {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_code(*Uuid::parse(c.uuid)), c.code) << c.uuid;
}

TEST(FrameLines, UuidsAreFourDigitsOrTheHyphenatedFormOnly) {
  // The last two rows have the right length of 36 characters and fail on a single one: a g among
  // the hex digits, and a + where a hyphen belongs.
  const struct {
    const char* text;
    const char* parsed;  // null: refused
  } cases[] = {
      {"181d", "0000181d-0000-1000-8000-00805f9b34fb"},
      {"2A9D", "00002a9d-0000-1000-8000-00805f9b34fb"},
      {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
      {"181", nullptr},
      {"18 d", nullptr},
      {"{6e400001-b5a3-f393-e0a9-e50e24dcca9e}", nullptr},
      {"urn:uuid:6e400001-b5a3-f393-e0a9-e50e24dcca9e", nullptr},
      {"6e400001b5a3f393e0a9e50e24dcca9e", nullptr},
      {"6e400001-b5a3-f393-e0a9-e50e24dcca9g", nullptr},
      {"6e400001-b5a3-f393-e0a9+e50e24dcca9e", nullptr},
  };
  for (const auto& c : cases) {
    const auto uuid = Uuid::parse(c.text);
    // Turning a refusal into the word "refused" on both sides lets one comparison serve accepted
    // and refused rows.
    EXPECT_EQ(uuid ? uuid->text() : std::string("refused"), c.parsed ? c.parsed : "refused") << c.text;
  }
}

TEST(FrameLines, EmittersSendOneFrameEventPerLine) {
  RealRuntime rt;
  testing::RecordingApp app(rt);
  const DeviceLabel label = make_device_label("A4:C1:38:12:AB:34", std::string("MIBFS"), -71);
  emit_scale_frame(app, label, "181B", bytes_of("0222E8070511071E00F401A438"), "Advertisement");
  emit_meta_frame(app, make_device_label("A4:C1:38:12:AB:34", std::nullopt, std::nullopt), {});  // nothing to say
  emit_service_frame(app, label, "Announcement", weight_scale_service, {});
  std::lock_guard lock(rt.mutex());
  // Three calls, two events: the label without a name and the empty identifier map give no META
  // line.
  ASSERT_EQ(app.emitted.size(), 2u);
  EXPECT_EQ(app.emitted[0].event, "ble-frame");
  EXPECT_EQ(app.emitted[0].payload, "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=");
  // An empty payload gives 0 and then an empty hex field, hence the two spaces before the name.
  EXPECT_EQ(app.emitted[1].payload, "PAYLOAD A4C13812AB34 -71 Announcement 181d 0  TUlCRlM=");
}

TEST(FrameLines, OnlyALibraryAddressMakesLines) {
  // Lower-case digits are accepted and written in upper case.
  EXPECT_EQ(make_device_label("a4:c1:38:12:ab:34", std::nullopt, std::nullopt).address, "A4C13812AB34");
  // The third row begins with a good address and goes on after a line break, so accepting a good
  // prefix would put two lines into one event. The fourth has the right length, 17 characters, but
  // ends in a line break.
  const std::string refused[] = {
      "",
      "A4C13812AB34",
      "A4:C1:38:12:AB:34\nA4C13812AB34 -1 181B 000000 Advertisement ",
      "A4:C1:38:12:AB:3\n",
      "A4 C1 38 12 AB 34",
      "A4:C1:38:12:AB:3G",
      "A4:C1:38:12:AB:34:56",
      "A4:C1:38:12:AB:34" + std::string(10000, 'x'),
  };
  RealRuntime rt;
  testing::RecordingApp app(rt);
  // The same bytes give a scale line for a good address in the emitter test, so a refusal here
  // comes from the address.
  const Bytes reading = bytes_of("0222E8070511071E00F401A438");
  for (const auto& address : refused) {
    const DeviceLabel label = make_device_label(address, std::string("MIBFS"), -71);
    // A refused address leaves the label's address empty, and the formatters and emitters below
    // must then produce nothing.
    EXPECT_EQ(label.address, "") << address;
    EXPECT_FALSE(meta_line(label, {{0x0157, {1}}})) << address;
    EXPECT_FALSE(scale_line(label, "181B", reading, "Advertisement")) << address;
    EXPECT_FALSE(payload_line(label, "Manufacturer", "0157", reading)) << address;
    emit_meta_frame(app, label, {{0x0157, {1}}});
    emit_scale_frame(app, label, "181B", reading, "Advertisement");
    emit_service_frame(app, label, "Announcement", weight_scale_service, {});
  }
  std::lock_guard lock(rt.mutex());
  EXPECT_TRUE(app.emitted.empty());
}

}  // namespace
}  // namespace uvo::bluetooth
