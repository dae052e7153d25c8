#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "bluetooth/native/runtime.hh"

namespace uvo {
class AppHandle;
}

namespace uvo::bluetooth {

using namespace std::chrono_literals;

// The timers of the Bluetooth side.
inline constexpr Duration restart_delay = 4s;         // after a listening session failed
inline constexpr Duration idle_check_after = 4s;      // without an event, check the adapter
inline constexpr Duration library_call_limit = 4s;    // any other wait of the listening session
inline constexpr Duration connect_limit = 15s;
inline constexpr Duration discovery_limit = 8s;       // also reading the characteristics
inline constexpr Duration subscription_limit = 8s;    // also opening the notification stream
inline constexpr Duration notification_wait = 4s;     // then the connection is checked
inline constexpr Duration connection_check_limit = 4s;
inline constexpr Duration disconnect_limit = 4s;
inline constexpr Duration session_hold = 4s;          // a finished session keeps its slot this long
inline constexpr std::size_t max_gatt_sessions = 8;

// What the listening and GATT sessions run with.
struct BleContext {
  Runtime& runtime;
  AppHandle& app;
  // Writes one line (without its line feed) to the standard error stream.
  std::function<void(const std::string&)> error_line;
};

}  // namespace uvo::bluetooth
