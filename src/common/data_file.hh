#pragma once

#include <string>

namespace uvo {

// One file of a dataset: a relative "/"-separated data path and its text.
struct DataFile {
  std::string path;
  std::string contents;

  bool operator==(const DataFile&) const = default;
};

}  // namespace uvo
