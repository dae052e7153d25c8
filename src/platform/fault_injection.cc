/*
 * Counts the disk changes of the armed kinds in shared atomics and makes the chosen one fail or
 * end the process; while unarmed, a step passes after one load.
 */
#include "platform/fault_injection.hh"

#include <atomic>

#include "platform/process.hh"

namespace uvo::platform::faults {
namespace {

std::atomic<bool> armed{false};
std::atomic<unsigned> armed_kinds{0};
std::atomic<std::uint64_t> target{0};
std::atomic<std::uint64_t> counted{0};
std::atomic<Action> armed_action{Action::fail};

}  // namespace

void arm(Action action, std::uint64_t nth, unsigned kinds) {
  armed_action = action;
  armed_kinds = kinds;
  target = nth;
  counted = 0;
  armed = true;
}

void disarm() { armed = false; }

std::uint64_t steps_taken() { return counted.load(); }

std::error_code before_step(Step step) {
  if (!armed.load(std::memory_order_relaxed)) return {};
  if ((armed_kinds.load() & static_cast<unsigned>(step)) == 0) return {};
  const std::uint64_t n = ++counted;
  // Equality, not a threshold: with target 2, steps 1 and 3 pass untouched.
  if (n != target.load()) return {};
  if (armed_action.load() == Action::stop) stop_process_now();
  return std::make_error_code(std::errc::io_error);
}

}  // namespace uvo::platform::faults
