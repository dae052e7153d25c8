#include "crash_reports/commands.hh"

#include "crash_reports/store.hh"

namespace uvo::crash_reports {

Outcome pending_crash_reports() {
  // Written from the copy, after the store's lock is released.
  return Outcome::raw_json(envelopes_to_json(crash_report_store().pending()));
}

Outcome acknowledge_crash_reports(const std::vector<std::string>& ids) {
  crash_report_store().acknowledge(ids);
  return Outcome::null();
}

Outcome configure_crash_reporting(bool allowed, const std::optional<std::string>& account_id) {
  crash_report_store().configure(allowed, account_id);
  return Outcome::null();
}

}  // namespace uvo::crash_reports
