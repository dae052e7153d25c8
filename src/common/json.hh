#pragma once

#include <nlohmann/json.hpp>

namespace uvo {

using Json = nlohmann::json;

}  // namespace uvo
