#pragma once

#include <string_view>

#include "common/outcome.hh"

namespace uvo {

// Google sign-in inside the program needs a native in-app browser, which this build does not
// have: the page opens the system browser instead, so every call answers "google_failed".
Outcome google_auth(std::string_view url, std::string_view state);

}  // namespace uvo
