#pragma once

#include <string>

#include "common/outcome.hh"
#include "platform/chosen_files.hh"

namespace uvo {

// `plugin:fs|read_file` and `plugin:fs|write_file`: only for a file the user chose in this run.
// Bytes travel as Base64 text.
Outcome read_chosen_file(const ChosenFiles& chosen, const Json& args);
Outcome write_chosen_file(const ChosenFiles& chosen, const Json& args);

}  // namespace uvo
