#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "common/json.hh"
#include "common/outcome.hh"
#include "packaged/app_context.hh"
#include "platform/chosen_files.hh"

namespace uvo {

// The shell's own commands: native open/save dialogs, reading and writing a chosen file, and
// opening an allowed address in the system browser.
class GtkPlugins {
 public:
  GtkPlugins(GtkWindow* parent, const AppContext& context) : parent_(parent), context_(context) {}

  // Answers through reply (on the main thread) and returns true when name is a plugin command.
  bool handle(std::string_view name, const Json& args, const Reply& reply);

 private:
  void dialog(bool save, const nlohmann::json& options, const Reply& reply);

  GtkWindow* parent_;
  const AppContext& context_;
  ChosenFiles chosen_;
};

}  // namespace uvo
