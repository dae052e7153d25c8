// Runs one change of a crash scenario with the process stopped (or the step failed) at the nth
// file step: crash_save_child DATASET SCENARIO N [stop|fail], SCENARIO being write, delete,
// import or integrate. Exits 0 when the change ran to its end; the last line counts the steps.
#include <cstdlib>
#include <iostream>

#include "platform/fault_injection.hh"
#include "storage/session_files.hh"
#include "storage/snapshot_files.hh"
#include "support/crash_scenarios.hh"
#include "transactions/integration.hh"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool fail = argc == 5 && std::string(argv[4]) == "fail";
  const std::filesystem::path dir = argv[1];
  const std::string name = argv[2];
  const uvo::Json stored = uvo::testing::write_crash_base(dir / "scratch");
  std::filesystem::remove_all(dir / "scratch");
  const auto scenario = uvo::testing::crash_scenario(name, stored);
  const auto files = uvo::testing::crash_import_files();
  const auto incoming = uvo::testing::crash_incoming_transactions();
  uvo::platform::faults::arm(fail ? uvo::platform::faults::Action::fail : uvo::platform::faults::Action::stop,
                             std::strtoull(argv[3], nullptr, 10));
  std::string failure;
  if (name == "import") {
    auto imported = uvo::import_snapshot_files(dir, files);
    if (!imported.ok()) failure = imported.error();
  } else if (name == "integrate") {
    auto integrated = uvo::integrate_transactions(dir, incoming);
    if (!integrated.ok()) failure = integrated.error();
  } else {
    auto saved = uvo::save_session_files(dir, scenario.next, scenario.previous);
    if (!saved.ok()) failure = saved.error();
  }
  const auto steps = uvo::platform::faults::steps_taken();
  uvo::platform::faults::disarm();
  std::cout << "steps " << steps << std::endl;
  if (!failure.empty()) {
    std::cerr << failure << "\n";
    return 3;
  }
  return 0;
}
