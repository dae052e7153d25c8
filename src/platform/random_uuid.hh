#pragma once

#include <string>

namespace uvo {

// A random (version 4) UUID in canonical form, from the system's random source.
std::string random_uuid();

}  // namespace uvo
