#pragma once

#include <cstdint>
#include <system_error>

// A seam for tests that prove what a crash or a failing disk leaves behind: every change that
// the platform file layer makes to the disk is one step, counted from the moment a test arms the
// seam. The program itself never arms it, so the check costs one atomic load.
namespace uvo::platform::faults {

enum class Step : unsigned { write = 1, rename = 2, removal = 4 };
inline constexpr unsigned every_step = 7;

enum class Action {
  fail,  // the step is not made and answers an I/O error
  stop,  // the process ends at once before the step, as if it had crashed there
};

// From now on, the nth counted step (1 for the next one) of the given kinds meets the action.
void arm(Action action, std::uint64_t nth, unsigned kinds = every_step);
void disarm();
// Steps counted since arm().
std::uint64_t steps_taken();

// Called by the file layer before each step; answers the injected error, or stops the process.
std::error_code before_step(Step step);

}  // namespace uvo::platform::faults
