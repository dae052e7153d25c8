#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.hh"
#include "storage/json_values.hh"

// What one save decides on, whichever form the page sent it in. The full form holds both
// sessions; the change form holds both sessions without their weigh-ins and notifications, and
// those as the items that changed. Both become one SaveInput, so the save applies them alike.
//
// The change form (`changes` of save_session):
//   session, previous   both sessions without `measurements` and `notifications`; keys whose
//                       value did not change may be left out of both, except `profiles`,
//                       `profilePreferences`, `createdAt` and `updatedAt`. An older page sent both
//                       whole lists of weigh-ins here for a save that removes weigh-ins or a
//                       profile (then `measurements` below is absent or empty): still read.
//   measurements        the changed weigh-ins in list order: {session, previous} for a changed
//                       one (its place in the list unchanged), {session} for an appended one; or,
//                       in a save that removes weigh-ins or a profile, {previous} for each removed
//                       weigh-in (those of a removed profile included), as the page had it, and
//                       nothing else
//   notifications       {id, session?, previous?} for each notification that changed
namespace uvo {

// One item in the new session (after) and in the previous one (before); null when absent.
struct ItemVersions {
  const Json* after = nullptr;
  const Json* before = nullptr;
};

struct SaveInput {
  const Json* n = nullptr;  // the new session, or its parts other than weigh-ins and notifications
  const Json* p = nullptr;  // the same of the previous session
  std::map<std::string, ItemVersions> notifications;  // by id
  std::vector<ItemVersions> changed_weigh_ins;        // at the same place in both lists, in list order
  std::vector<const Json*> new_weigh_ins;             // appended, in order
  std::vector<const Json*> removed_weigh_ins;         // removed, as they were (change form only)
  bool weigh_ins_differ = false;
  bool weigh_ins_shorter = false;  // the new list is shorter: a deletion save
  bool whole_weigh_ins = false;    // n and p hold both lists of weigh-ins
};

// The full form. The sessions must outlive the answer.
Result<SaveInput> full_save_input(const Json& session, const Json& previous);

// The change form. The changes must outlive the answer.
Result<SaveInput> change_save_input(const Json& changes);

// Checks the kind of every list and map of a session: lists of records, notifications and
// pending weigh-ins are arrays of objects, view presets and preferences maps. `at` names the
// value in the error ("session", "changes.previous"...).
Result<void> check_session_kinds(const Json& session, const std::string& at);

// Whether the list `kind` of the previous session p is longer than that of the new session n.
bool is_shorter(const Json& n, const Json& p, const char* kind);

// The argument error of save_session about `key`, in the dispatcher's wording.
Error invalid_save_argument(const std::string& key, const std::string& cause);

}  // namespace uvo
