#pragma once

#include <optional>
#include <string>

namespace uvo {

// The user's first preferred interface language as a language tag, or none; never fails.
std::optional<std::string> system_locale();

}  // namespace uvo
