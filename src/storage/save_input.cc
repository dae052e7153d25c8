/*
 * Checks the JSON arguments of a session save and sorts them into a SaveInput: which weigh-ins are
 * new, changed or removed, and both versions of each notification. There are two ways in: two
 * whole sessions, compared by position, or a list of changes already paired by the caller. Both
 * check the kinds of the members first, because the sorting relies on them. A SaveInput holds
 * pointers into the JSON it was made from, so that JSON must outlive it and stay unmodified.
 */
#include "storage/save_input.hh"

#include <algorithm>

#include "common/json_kinds.hh"

namespace uvo {
namespace {

// A null member counts as absent throughout, so callers test one pointer instead of two cases. The
// pointer refers into item.
const Json* optional_member(const Json& item, const char* key) {
  auto it = item.find(key);
  return it == item.end() || it->is_null() ? nullptr : &*it;
}

bool present(const Json& object, const char* key) { return optional_member(object, key) != nullptr; }

Result<void> expect_object(const Json& value, const std::string& at) {
  if (value.is_object()) return {};
  return invalid_save_argument(at, invalid_type_text(value, "a map"));
}

// An absent or null member passes; otherwise an array, each of its elements an object when asked.
Result<void> expect_list(const Json& object, const char* key, const std::string& at, bool of_objects) {
  if (!present(object, key)) return {};
  // Reached only when the member is present, which [] on a const object requires.
  const Json& list = object[key];
  const std::string here = at + "." + key;
  if (!list.is_array()) return invalid_save_argument(here, invalid_type_text(list, "a sequence"));
  if (of_objects)
    for (size_t i = 0; i < list.size(); ++i)
      if (!list[i].is_object())
        return invalid_save_argument(here + "[" + std::to_string(i) + "]", invalid_type_text(list[i], "a map"));
  return {};
}

Result<void> expect_map(const Json& object, const char* key, const std::string& at) {
  if (!present(object, key)) return {};
  return expect_object(object[key], at + "." + key);
}

// Pairs the two lists by index, not by any id. With 3 old and 5 new weigh-ins, indexes 0 to 2 are
// compared and 3 and 4 are new.
void weigh_ins_from_lists(SaveInput& in) {
  const Json& nm = array_or_empty(*in.n, "measurements");
  const Json& pm = array_or_empty(*in.p, "measurements");
  in.whole_weigh_ins = true;
  // Compares the members themselves and not the array_or_empty views, so an absent list and an
  // empty one count as different.
  in.weigh_ins_differ = !json_equal(member_or_null(*in.n, "measurements"), member_or_null(*in.p, "measurements"));
  in.weigh_ins_shorter = is_shorter(*in.n, *in.p, "measurements");
  // Once a weigh-in is gone the later ones have moved up, and pairing by index would report them
  // as changed. The flag alone then tells of the removal, and the new and changed lists stay
  // empty.
  if (in.weigh_ins_shorter) return;
  const size_t shared = std::min(nm.size(), pm.size());
  for (size_t i = 0; i < shared; ++i)
    if (!json_equal(nm[i], pm[i])) in.changed_weigh_ins.push_back({&nm[i], &pm[i]});
  for (size_t i = pm.size(); i < nm.size(); ++i) in.new_weigh_ins.push_back(&nm[i]);
}

// The later of two notifications with one id counts, as on the page.
void notifications_of(const Json& session, bool after, std::map<std::string, ItemVersions>& out) {
  for (const auto& notification : array_or_empty(session, "notifications")) {
    const Json& id = member_or_null(notification, "id");
    if (!id.is_string()) continue;
    auto& versions = out[id.get<std::string>()];
    (after ? versions.after : versions.before) = &notification;
  }
}

}  // namespace

bool is_shorter(const Json& n, const Json& p, const char* kind) {
  const Json& pa = member_or_null(p, kind);
  // An absent list in n counts as length 0, so it is shorter than a previous list of 2. Without a
  // previous array nothing can be shorter.
  return pa.is_array() && array_or_empty(n, kind).size() < pa.size();
}

Error invalid_save_argument(const std::string& key, const std::string& cause) {
  return error("invalid args `" + key + "` for command `save_session`: " + cause);
}

// The first wrong kind is answered with its full place, such as "session.profiles[2]". Absent and
// null members pass; the session itself must be an object.
Result<void> check_session_kinds(const Json& session, const std::string& at) {
  UVO_TRY(expect_object(session, at));
  for (const char* key : {"profiles", "devices", "measurements", "notifications", "pending"})
    UVO_TRY(expect_list(session, key, at, true));
  UVO_TRY(expect_map(session, "anonymousPreferences", at));
  UVO_TRY(expect_map(session, "viewPresets", at));
  // The inner lists can be looked up only when the outer member is there, and expect_map has just
  // shown it to be an object.
  if (present(session, "viewPresets"))
    for (const char* view : {"measurements", "details"})
      UVO_TRY(expect_list(session["viewPresets"], view, at + ".viewPresets", true));
  UVO_TRY(expect_map(session, "profilePreferences", at));
  if (present(session, "profilePreferences"))
    for (auto it = session["profilePreferences"].begin(); it != session["profilePreferences"].end(); ++it)
      UVO_TRY(expect_object(it.value(), at + ".profilePreferences." + it.key()));
  return {};
}

Result<SaveInput> full_save_input(const Json& session, const Json& previous) {
  // Both checks come before any pointer is taken, so a refused session never yields a partly
  // filled input.
  UVO_TRY(check_session_kinds(session, "session"));
  UVO_TRY(check_session_kinds(previous, "previous"));
  SaveInput in;
  in.n = &session;
  in.p = &previous;
  notifications_of(session, true, in.notifications);
  notifications_of(previous, false, in.notifications);
  weigh_ins_from_lists(in);
  return in;
}

Result<SaveInput> change_save_input(const Json& changes) {
  UVO_TRY(expect_object(changes, "changes"));
  for (const char* side : {"session", "previous"}) {
    // Only absence is caught here; a null side goes on to the kind check, which refuses it as not
    // being an object.
    if (!changes.contains(side))
      return invalid_save_argument(std::string("changes.") + side, std::string("missing field `") + side + "`");
    UVO_TRY(check_session_kinds(changes[side], std::string("changes.") + side));
  }
  SaveInput in;
  in.n = &changes["session"];
  in.p = &changes["previous"];

  UVO_TRY(expect_list(changes, "measurements", "changes", true));
  const Json& items = array_or_empty(changes, "measurements");
  const bool whole_n = present(*in.n, "measurements"), whole_p = present(*in.p, "measurements");
  // Whole lists on one side only could not be compared, so the error names the side where the list
  // is absent.
  if (whole_n != whole_p)
    return invalid_save_argument(whole_n ? "changes.previous.measurements" : "changes.session.measurements",
                                 "both whole lists of weigh-ins are needed");
  if (whole_n) {
    // An empty list of changes beside the whole lists is accepted, as it adds nothing that could
    // contradict them.
    if (!items.empty())
      return invalid_save_argument("changes.measurements", "the weigh-ins are already given whole");
    weigh_ins_from_lists(in);
  } else {
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string here = "changes.measurements[" + std::to_string(i) + "]";
      const Json* after = optional_member(items[i], "session");
      const Json* before = optional_member(items[i], "previous");
      if (after == nullptr && before == nullptr) return invalid_save_argument(here, "missing field `session`");
      if (after != nullptr) UVO_TRY(expect_object(*after, here + ".session"));
      if (before != nullptr) UVO_TRY(expect_object(*before, here + ".previous"));
      // Which sides are present decides the case: only previous is a removal, both a change, only
      // session an addition. The two sides of a change are not compared here, so equal ones still
      // count as changed.
      if (after == nullptr) in.removed_weigh_ins.push_back(before);
      else if (before != nullptr) in.changed_weigh_ins.push_back({after, before});
      else in.new_weigh_ins.push_back(after);
    }
    // A deletion save writes no weigh-in: what it would write could not be told from what it keeps.
    const bool deletion = !in.removed_weigh_ins.empty() || is_shorter(*in.n, *in.p, "profiles");
    if (deletion && !(in.changed_weigh_ins.empty() && in.new_weigh_ins.empty()))
      return invalid_save_argument("changes.measurements", "a save that removes weigh-ins or a profile changes or adds none");
    // Without whole lists there are no lengths to compare, so a removal stands for a shorter list
    // and one item of any sort for a difference.
    in.weigh_ins_shorter = !in.removed_weigh_ins.empty();
    in.weigh_ins_differ = !items.empty();
  }

  UVO_TRY(expect_list(changes, "notifications", "changes", true));
  // Notifications come from this list alone; lists inside the two sessions are checked above but
  // not read for them.
  const Json& notifications = array_or_empty(changes, "notifications");
  for (size_t i = 0; i < notifications.size(); ++i) {
    const std::string here = "changes.notifications[" + std::to_string(i) + "]";
    const Json& item = notifications[i];
    if (!item.contains("id")) return invalid_save_argument(here, "missing field `id`");
    const Json& id = item["id"];
    if (!id.is_string()) return invalid_save_argument(here + ".id", invalid_type_text(id, "a string"));
    const Json* after = optional_member(item, "session");
    const Json* before = optional_member(item, "previous");
    if (after) UVO_TRY(expect_object(*after, here + ".session"));
    if (before) UVO_TRY(expect_object(*before, here + ".previous"));
    // A later item with the same id replaces the whole pair, including a side the earlier item had
    // and this one lacks. An item with neither side still leaves an entry, holding two null
    // pointers.
    in.notifications[id.get<std::string>()] = {after, before};
  }
  return in;
}

}  // namespace uvo
