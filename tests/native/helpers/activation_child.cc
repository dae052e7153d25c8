// Runs one account activation on an arranged data folder with the nth file step stopped (as by a
// crash) or failed: activation_child ROOT MODE stop|fail N. Exits 0 when the activation answered
// its context, 3 when it answered an error (printed); the last line counts the steps taken.
#include <stdlib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "account_storage/activation.hh"
#include "platform/fault_injection.hh"
#include "support/activation_fixture.hh"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  namespace faults = uvo::platform::faults;
  setenv("UVO_DATA_DIR", argv[1], 1);
  const std::string mode = argv[2];
  const auto files = mode == "attach" ? std::vector<uvo::DataFile>{} : uvo::testing::server_files();
  faults::arm(std::string(argv[3]) == "stop" ? faults::Action::stop : faults::Action::fail,
              std::strtoull(argv[4], nullptr, 10));
  const auto answer = uvo::activate_account_dataset(uvo::testing::account_id, mode, files, true,
                                                    uvo::testing::revision);
  const auto steps = faults::steps_taken();
  faults::disarm();
  if (!answer.ok()) std::cout << answer.text() << "\n";
  std::cout << "steps " << steps << std::endl;
  return answer.ok() ? 0 : 3;
}
