// Dataset file operations on a generated history: 4 profiles of daily weigh-ins of the shape the
// page records, with their notifications, every change journaled as the page leaves it (about
// two transactions a weigh-in). Integrating is timed twice: the first call of the process reads
// what the stored journal records once, the second finds it known.
//   build/uvo-bench-dataset-files [days...]      (default: 250 3650, that is 1,000 and 14,600 weigh-ins)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hh"
#include "storage/dataset_commands.hh"
#include "storage/session_files.hh"
#include "transactions/file_names.hh"

namespace fs = std::filesystem;
using uvo::Json;

namespace {

using bench::id;
using bench::iso;

using bench::weigh_in;

fs::path generate(const fs::path& root, unsigned days) {
  const fs::path ds = root / "local";
  bench::generate_history(ds, days);
  return ds;
}

template <class Fn>
double median_ms(int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void check(const uvo::Outcome& o, const char* what) {
  if (!o.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, o.text().c_str());
    std::exit(1);
  }
}

void run(unsigned days) {
  std::string pattern = (fs::temp_directory_path() / "uvo-bench-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  setenv("UVO_DATA_DIR", root.c_str(), 1);
  generate(root, days);
  const uvo::Binding local{std::nullopt, std::nullopt};

  std::string answer;
  const double load = median_ms(5, [&](int) {
    auto o = uvo::load_session(local);
    check(o, "load_session");
    answer = o.text();
  });
  Json session = Json::parse(answer);
  // The same answer made the way it once was: every file parsed into one tree, then printed.
  const double load_tree = median_ms(3, [&](int) {
    auto tree = uvo::read_session(root / "local");
    if (!tree.ok()) std::exit(1);
    (void)uvo::Outcome::value(*tree).text().size();
  });
  const size_t count = session["measurements"].size();

  // The page sends both sessions as one JSON text; its parse is the shell's part of the cost.
  const std::string argument = Json{{"session", session}, {"previous", session}}.dump();
  const double parse = median_ms(5, [&](int) { (void)!Json::parse(argument).is_null(); });

  // Every dataset command first opens the data folder and checks the dataset (no link in it).
  const double open = median_ms(5, [&](int) { check(uvo::load_language_preference(local), "open"); });

  std::vector<double> saves;
  for (int i = 0; i < 21; ++i) {
    Json next = session;
    const long long ms = 1420070400000LL + (days + 1 + i) * 86400000LL;
    next["measurements"].push_back(weigh_in(0, 100000 + i, ms));
    next["updatedAt"] = iso(ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto o = uvo::save_session(next, session, local);
    saves.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    check(o, "save_session");
    session = std::move(next);
  }
  std::sort(saves.begin(), saves.end());
  const double save = saves[saves.size() / 2];

  // The save itself, without the opening of the data folder.
  std::vector<double> bodies;
  for (int i = 0; i < 21; ++i) {
    Json next = session;
    const long long ms = 1420070400000LL + (days + 30 + i) * 86400000LL;
    next["measurements"].push_back(weigh_in(1, 100000 + i, ms));
    const auto t0 = std::chrono::steady_clock::now();
    if (!uvo::save_session_files(root / "local", next, session).ok()) std::exit(1);
    bodies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    session = std::move(next);
  }
  std::sort(bodies.begin(), bodies.end());
  const double save_body = bodies[bodies.size() / 2];

  const double exported = median_ms(3, [&](int) { check(uvo::export_files(local), "export_files"); });

  // Another device's weigh-ins for the fourth profile, a thousand at a time.
  auto integrate_batch = [&](unsigned from) {
    std::vector<Json> incoming;
    for (unsigned i = from; i < from + 1000; ++i) {
      const long long ms = bench::history_start_ms + i * 86400000LL + 7 * 60000LL;
      const std::string tid = id(700, i);
      incoming.push_back({{"uuid", tid}, {"type", "create"},
                          {"data", {{"path", bench::weigh_in_path(id(1, 3), ms)}, {"value", weigh_in(3, 200000 + i, ms)}}},
                          {"name", *uvo::transaction_file_name(1700000000000000LL + i, tid)}});
    }
    const auto t0 = std::chrono::steady_clock::now();
    check(uvo::integrate_transactions(incoming, local), "integrate_transactions");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double integrate_first = integrate_batch(0);
  const double integrate_next = integrate_batch(1000);

  std::printf("%6zu weigh-ins: opening the dataset %.1f ms | load_session %.1f ms (%.1f MB; parsed into a tree and printed %.1f ms) | save_session +1 weigh-in %.1f ms "
              "(the save itself %.1f ms; + %.1f ms to parse its arguments) | export_files %.1f ms | integrate 1,000 transactions "
              "%.1f ms (the next 1,000 %.1f ms)\n",
              count, open, load, answer.size() / 1e6, load_tree, save, save_body, parse, exported, integrate_first, integrate_next);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> days;
  for (int i = 1; i < argc; ++i) days.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
  if (days.empty()) days = {250, 3650};
  for (unsigned d : days) run(d);
}
