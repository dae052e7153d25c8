#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <utility>

namespace uvo {

// A few values by key, the most recently used first: past `capacity` the least recently used one
// is dropped. For what this process keeps of the datasets it works on (the open one, a stage).
template <class Value>
class RecentlyUsed {
 public:
  explicit RecentlyUsed(std::size_t capacity) : capacity_(capacity) {}

  // The key's value, a new one when it had none.
  Value& operator[](const std::string& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) {
      entries_.emplace_front(key, Value{});
      if (entries_.size() > capacity_) entries_.pop_back();
    } else if (it != entries_.begin()) {
      entries_.splice(entries_.begin(), entries_, it);
    }
    return entries_.front().second;
  }

  void erase(const std::string& key) {
    entries_.remove_if([&](const auto& e) { return e.first == key; });
  }

 private:
  std::size_t capacity_;
  std::list<std::pair<std::string, Value>> entries_;
};

}  // namespace uvo
