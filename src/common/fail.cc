/*
 * Throws the program's faults, each carrying its message and the source place it failed at.
 */
#include "common/fail.hh"

#include <string>

namespace uvo {

Fault::Fault(std::string_view what, std::source_location where)
    : std::runtime_error(std::string(what)), where_(where) {}

void fail(std::string_view what, std::source_location where) { throw Fault(what, where); }

}  // namespace uvo
