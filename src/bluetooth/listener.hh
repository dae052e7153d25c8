#pragma once

#include "bluetooth/context.hh"
#include "bluetooth/native/central.hh"
#include "bluetooth/status.hh"

namespace uvo::bluetooth {

inline constexpr std::string_view no_adapter_text = "uvo-i18n:bluetoothNoAdapter";
inline constexpr std::string_view stream_interrupted_text = "uvo-i18n:diagnostic.bluetoothStreamWasInterrupted";

Error adapter_lost_error();

// One listening session, from the choice of adapter to its first error, which it returns.
Error listen_bluetooth(BleContext& context, BluetoothStatus& status, Central& central);

// Runs listening sessions one after another, restarting 4 s after each; returns only once the
// runtime is closed (tests), so in the program it never returns.
void run_bluetooth_supervisor(BleContext& context, BluetoothStatus& status, Central& central);

}  // namespace uvo::bluetooth
