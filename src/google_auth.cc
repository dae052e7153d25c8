/*
 * Answers every call with the same error, reading neither argument.
 */
#include "google_auth.hh"

namespace uvo {

Outcome google_auth(std::string_view, std::string_view) { return Outcome::error("google_failed"); }

}  // namespace uvo
