#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace uvo::platform {

std::uint32_t current_process_id();

// Whether a process of that id exists and has not ended. Id 0 counts as alive (it names no
// process that can be judged), an exited process that nobody has reaped yet as ended.
bool process_alive(std::uint32_t pid);

// The running program's file, when the system can tell.
std::optional<std::filesystem::path> executable_path();

// Fills the buffer from the system's random source; a missing source is a fault.
void random_bytes(void* buffer, std::size_t size);

// Hands the memory the allocator holds free back to the system, after a command that took much.
void release_free_memory();

// Ends the process at once, as a crash would: no clean-up, no destructors (fault tests only).
[[noreturn]] void stop_process_now();

}  // namespace uvo::platform
