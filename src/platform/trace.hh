#pragma once

#include <string_view>

namespace uvo {

// With UVO_TEST_TRACE set, writes "uvo-trace <epoch ms> <kind> <detail>" to standard error, so
// tests and benchmarks can see when the page reached the native side. Silent otherwise.
void trace_event(std::string_view kind, std::string_view detail);

}  // namespace uvo
