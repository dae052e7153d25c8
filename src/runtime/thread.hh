#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace uvo {

// Every thread of the program starts here, so each one is prepared for the failure hook
// (its own signal stack) before its body runs, and a fault escaping the body is reported.
std::thread spawn_thread(std::string name, std::function<void()> body);

// As spawn_thread, with a stack of the given size; waits for the thread to end. A fault of the
// body is thrown again on the caller's thread; a thread that cannot start is a fault.
void run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace uvo
