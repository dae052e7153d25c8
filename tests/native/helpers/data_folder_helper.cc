// Child process of the data-folder tests:
//   contend ROOT MARKERS ROUNDS   take and drop the guard ROUNDS times once MARKERS/go exists;
//                                 exits 3 when another holder was seen inside the guard
//   hold ROOT                     take the guard, print "held", wait to be killed
//   open ROOT [stop|fail N]       one opening of the data folder, the Nth disk step stopped
//                                 (as by a crash) or failed; prints the record or the error
//   release ROOT N                take the guard, then drop it with the Nth disk step of the
//                                 release stopped (as by a kill); prints "released" when it
//                                 had fewer steps
//   poll ROOT MARKERS             asks get_dataset_context once MARKERS/go exists, until
//                                 MARKERS/stop does; exits 3 at an answer that is neither a
//                                 context nor "installation_busy" (printed)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "account_storage/dataset_context.hh"
#include "account_storage/installation.hh"
#include "installation_lock.hh"
#include "platform/fault_injection.hh"

namespace fs = std::filesystem;

namespace {

int contend(const fs::path& root, const fs::path& markers, int rounds) {
  while (!fs::exists(markers / "go")) std::this_thread::sleep_for(std::chrono::microseconds(200));
  int held = 0, busy = 0;
  for (int i = 0; i < rounds; ++i) {
    auto guard = uvo::lock_data_folder(root);
    if (!guard) {
      if (guard.error() != uvo::installation_busy) {
        std::cout << "error " << guard.error() << std::endl;
        return 4;
      }
      ++busy;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      continue;
    }
    const fs::path marker = markers / "holder";
    const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) {
      std::cout << "overlap" << std::endl;
      return 3;
    }
    ::close(fd);
    ++held;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::unlink(marker.c_str());
  }
  std::cout << "held " << held << " busy " << busy << std::endl;
  return 0;
}

int hold(const fs::path& root) {
  auto guard = uvo::lock_data_folder(root);
  if (!guard) {
    std::cout << "error " << guard.error() << std::endl;
    return 1;
  }
  std::cout << "held" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int open_folder(const fs::path& root, int argc, char** argv) {
  if (argc == 5) {
    const std::string action = argv[3];
    uvo::platform::faults::arm(action == "stop" ? uvo::platform::faults::Action::stop
                                                : uvo::platform::faults::Action::fail,
                               std::strtoull(argv[4], nullptr, 10));
  }
  auto guard = uvo::lock_data_folder(root);
  if (!guard) {
    std::cout << "error " << guard.error() << std::endl;
    return 1;
  }
  auto settings = uvo::load_installation_settings(root);
  if (!settings) {
    std::cout << "error " << settings.error() << std::endl;
    return 1;
  }
  std::cout << settings->dump() << std::endl;
  return 0;
}

int release(const fs::path& root, std::uint64_t nth) {
  {
    auto guard = uvo::lock_data_folder(root);
    if (!guard) {
      std::cout << "error " << guard.error() << std::endl;
      return 1;
    }
    uvo::platform::faults::arm(uvo::platform::faults::Action::stop, nth);
  }
  uvo::platform::faults::disarm();
  std::cout << "released" << std::endl;
  return 0;
}

int poll(const fs::path& root, const fs::path& markers) {
  ::setenv("UVO_DATA_DIR", root.c_str(), 1);
  while (!fs::exists(markers / "go")) std::this_thread::sleep_for(std::chrono::microseconds(200));
  int answered = 0, busy = 0;
  while (!fs::exists(markers / "stop")) {
    const auto answer = uvo::get_dataset_context();
    if (answer.ok()) {
      ++answered;
    } else if (answer.text() == uvo::installation_busy) {
      ++busy;
    } else {
      std::cout << "error " << answer.text() << std::endl;
      return 3;
    }
  }
  std::cout << "answered " << answered << " busy " << busy << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const fs::path root = argv[2];
  if (command == "contend" && argc == 5) return contend(root, argv[3], std::atoi(argv[4]));
  if (command == "hold") return hold(root);
  if (command == "open") return open_folder(root, argc, argv);
  if (command == "release" && argc == 4) return release(root, std::strtoull(argv[3], nullptr, 10));
  if (command == "poll" && argc == 4) return poll(root, argv[3]);
  return 2;
}
