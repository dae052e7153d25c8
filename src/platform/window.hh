#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.hh"

namespace uvo {

// Positions and sizes are in physical pixels (logical ones times the scale factor).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorArea {
  PhysicalPosition position;
  PhysicalSize size;
};

enum class WindowEvent { moved, resized, focus_gained, focus_lost, close_requested, other };

// The main window as the native side sees it; platform shells implement it. Every call is made
// on the main thread. Once the window is gone, the questions answer an error.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  virtual Result<void> show() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  // The content area, without the frame.
  virtual Result<PhysicalSize> inner_size() = 0;
  // The top-left corner of the frame; an error where the platform gives windows no position
  // (Wayland).
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  // Does nothing where the platform places windows itself.
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> minimize() = 0;
  // The monitors in the order the system lists them.
  virtual Result<std::vector<MonitorArea>> monitors() = 0;

  // The handler of the window's events, called on the main thread until the window is gone
  // (then it is dropped). A close request reaches it before the window closes.
  virtual void on_event(std::function<void(WindowEvent)> handler) = 0;
};

}  // namespace uvo
