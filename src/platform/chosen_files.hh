#pragma once

#include <mutex>
#include <set>
#include <string>

namespace uvo {

// The files the user picked in a native dialog during this run: the only ones the page may
// read or write through the file plugin.
class ChosenFiles {
 public:
  void remember(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  bool allowed(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace uvo
