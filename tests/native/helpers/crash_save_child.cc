// Runs one save of a crash scenario with the process stopped at the nth file step:
// crash_save_child DATASET SCENARIO N. Exits 0 when the save ran to its end.
#include <cstdlib>
#include <iostream>

#include "platform/fault_injection.hh"
#include "storage/session_files.hh"
#include "support/crash_scenarios.hh"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path dir = argv[1];
  const uvo::Json stored = uvo::testing::write_crash_base(dir / "scratch");
  std::filesystem::remove_all(dir / "scratch");
  const auto scenario = uvo::testing::crash_scenario(argv[2], stored);
  uvo::platform::faults::arm(uvo::platform::faults::Action::stop, std::strtoull(argv[3], nullptr, 10));
  auto saved = uvo::save_session_files(dir, scenario.next, scenario.previous);
  uvo::platform::faults::disarm();
  if (!saved.ok()) {
    std::cerr << saved.error() << "\n";
    return 3;
  }
  return 0;
}
