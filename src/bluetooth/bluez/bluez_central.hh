#pragma once

// The central over BlueZ on the D-Bus system bus.

#include <memory>
#include <optional>
#include <string>

#include "bluetooth/native/central.hh"

namespace uvo::bluetooth {

namespace bluez {
class Link;
}

class BluezCentral final : public Central {
 public:
  // Without an address, the system bus (honouring DBUS_SYSTEM_BUS_ADDRESS).
  explicit BluezCentral(Runtime& runtime, std::optional<std::string> bus_address = std::nullopt);
  ~BluezCentral() override;

  // No bus, or no org.bluez on it, reads as a machine without adapters.
  Pending<std::vector<std::shared_ptr<Adapter>>> adapters() override;

 private:
  std::shared_ptr<bluez::Link> link_;
};

}  // namespace uvo::bluetooth
