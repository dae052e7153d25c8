#pragma once

#include <string_view>

#include "common/outcome.hh"

namespace uvo {

// This build has no source of updates: every valid action answers the status "unavailable".
Outcome play_update(std::string_view action);

}  // namespace uvo
