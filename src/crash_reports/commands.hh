#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/outcome.hh"

namespace uvo::crash_reports {

// The page's commands on the process's store. None of them answers an error.
Outcome pending_crash_reports();
Outcome acknowledge_crash_reports(const std::vector<std::string>& ids);
Outcome configure_crash_reporting(bool allowed, const std::optional<std::string>& account_id);

}  // namespace uvo::crash_reports
