#pragma once

namespace uvo {

// The main window as the native side sees it; platform shells implement it.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
};

}  // namespace uvo
