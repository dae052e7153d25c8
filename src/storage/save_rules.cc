/*
 * Decides what a save does with each item, without touching a file. The caller passes the new
 * value, the previous one the page knew and what the disk holds, and gets back an action to carry
 * out or, for the global preferences, a merged object. A disk value that matches neither of the
 * page's two versions generally goes to time_rule_allows, which settles whether the new value may
 * replace it. The functions share no state.
 */
#include "storage/save_rules.hh"

namespace uvo::save_rules {
namespace {

// False when either side is absent, even when both are: in decide_notification, a file with no
// previous version to match is therefore a conflict and not a removal.
bool eq(const Json* a, const Json* b) { return a && b && json_equal(*a, *b); }

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

RecordAction decide_record(const Json& r, const Json* q, const std::optional<RecordFile>& d, std::string_view target) {
  if (d && d->path == target && json_equal(*d->record, r)) return RecordAction::nothing;
  // The page left this record alone, so a different version on disk stays; a file under another
  // name goes on to the move decision.
  if (q && json_equal(*q, r) && (!d || d->path == target)) return RecordAction::nothing;
  if (q && !d) return RecordAction::conflict;
  if (!q && !d) return RecordAction::create;
  if (!json_equal(*d->record, r) && (!q || !json_equal(*q, *d->record)) && !time_rule_allows(r, *d->record))
    return RecordAction::conflict;
  // Where the file system ignores letter case, profiles/AB.json and profiles/ab.json are one file:
  // a move would find its target taken by its own source.
  return equal_ignoring_ascii_case(d->path, target) ? RecordAction::update_in_place : RecordAction::move;
}

FileAction decide_notification(const Json* a, const Json* b, const Json* d) {
  if (a) {
    if (eq(d, a)) return FileAction::nothing;
    if (b && !d) return FileAction::conflict;
    if (b && eq(d, b)) return FileAction::write;
    if (!b && !d) return FileAction::write;
    return time_rule_allows(*a, *d) ? FileAction::write : FileAction::conflict;
  }
  if (!d) return FileAction::nothing;
  return eq(d, b) ? FileAction::remove : FileAction::conflict;
}

FileAction decide_preset(const Json* a, const Json* b, const Json* d) {
  if (!d) {
    if (!a) return FileAction::nothing;
    if (!b) return FileAction::write_create;
    return FileAction::conflict;
  }
  if (a && json_equal(*d, *a)) return FileAction::nothing;
  if (b && json_equal(*d, *b)) return a ? FileAction::write_replace : FileAction::remove;
  if (a) return time_rule_allows(*a, *d) ? FileAction::write_replace : FileAction::conflict;
  return FileAction::conflict;
}

FileAction decide_profile_preferences(const Json& a, const Json* b, const Json* d) {
  if (!d) return FileAction::write_create;
  if (json_equal(*d, a)) return FileAction::nothing;
  if (!b) return time_rule_allows(a, *d) ? FileAction::write_replace : FileAction::conflict;
  // Preferences the page did not change leave a different version on disk in place.
  if (json_equal(*b, a)) return FileAction::nothing;
  if (!json_equal(*d, *b)) return time_rule_allows(a, *d) ? FileAction::write_replace : FileAction::conflict;
  return FileAction::write_replace;
}

Result<std::optional<Json>> merge_global_preferences(const Json& n, const Json& p, const Json& c) {
  Json w = c;
  bool pretest_needed = false;
  for (const char* key : global_keys) {
    const Json& nv = member_or_null(n, key);
    if (!json_equal(nv, member_or_null(p, key)) && !json_equal(nv, member_or_null(c, key))) pretest_needed = true;
  }
  const auto c_time = record_time_ms(c);
  const auto p_time = record_time_ms(p);
  const auto n_time = record_time_ms(n);
  if (pretest_needed && c_time && !(p_time && *p_time >= *c_time) && !time_rule_allows(n, c))
    return error(std::string(configuration_conflict));

  bool merged = false;
  for (const char* key : global_keys) {
    const Json& nv = member_or_null(n, key);
    const Json& cv = member_or_null(c, key);
    const Json& pv = member_or_null(p, key);
    if (json_equal(nv, cv) || json_equal(nv, pv)) continue;
    // With "a" in P and "b" in N, a file still holding "a" takes "b", while a file holding "x"
    // takes it only if the time rule agrees.
    if (c.contains(key) && !json_equal(cv, pv) && !time_rule_allows(n, c))
      return error(std::string(configuration_conflict));
    w[key] = nv;
    merged = true;
  }
  // Strictly later than both others: the two dates are then rewritten even if no key was merged.
  const bool newer = n_time && (!p_time || *n_time > *p_time) && (!c_time || *n_time > *c_time);
  if (merged || newer) {
    w.erase("columns");
    for (const char* key : {"createdAt", "updatedAt"}) {
      if (n.contains(key)) w[key] = n[key];
      else w.erase(key);
    }
  }
  if (json_equal(w, c)) return std::optional<Json>{};
  return std::optional<Json>{std::move(w)};
}

}  // namespace uvo::save_rules
