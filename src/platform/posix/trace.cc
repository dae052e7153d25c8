/*
 * Builds the whole line first and writes it with one fwrite, then flushes so a reader sees it at
 * once.
 */
#include "platform/trace.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace uvo {

void trace_event(std::string_view kind, std::string_view detail) {
  // Read once, at the first call; later changes have no effect, and even an empty value enables
  // tracing.
  static const bool enabled = std::getenv("UVO_TEST_TRACE") != nullptr;
  if (!enabled) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string line = "uvo-trace " + std::to_string(ms) + " " + std::string(kind) + " " + std::string(detail) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace uvo
