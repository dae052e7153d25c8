/*
 * Answers the page's commands whose names start with "plugin:", which cover file dialogs, reads
 * and writes of chosen files, and opening an address. handle() picks the command by its full name
 * and replies before it returns, except for the two dialogs: dialog() just shows the window, and
 * the reply comes later from its response signal. An accepted dialog records its paths in chosen_,
 * and the read and write commands are given that same record, so a dialog is expected to come
 * before them.
 */
#include "platform/gtk/plugins.hh"

#include <gio/gio.h>

#include "crash_reports/boundary.hh"
#include "platform/file_plugin.hh"
#include "platform/glib_ptr.hh"

namespace uvo {
namespace {

// A member sent by the page when it has the expected kind, else empty or false (Json::value()
// would throw on another kind).
std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// What an open dialog still needs after dialog() has returned. It is allocated once per dialog and
// deleted by on_dialog_response; chosen points into the GtkPlugins object, which therefore has to
// outlive the dialog.
struct DialogRun {
  glib::Ptr<GtkFileChooserNative> dialog;
  ChosenFiles* chosen;
  Reply reply;
  bool multiple;
};

// A response other than accept answers null. An accepted "/a/b" answers the string "/a/b", or the
// array ["/a/b"] when multiple is set.
void answer_dialog(GtkNativeDialog* native, gint response, DialogRun* run) {
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    Json paths = Json::array();
    for (GSList* n = names; n != nullptr; n = n->next) {
      std::string path = static_cast<char*>(n->data);
      run->chosen->remember(path);
      paths.push_back(path);
    }
    // The list and its strings belong to the caller, and the loop has copied each name, so both
    // can be freed here.
    g_slist_free_full(names, g_free);
    if (!paths.empty()) answer = run->multiple ? paths : paths[0];
  }
  run->reply(Outcome::value(answer));
}

void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  // GTK calls this from C code, through which a C++ exception must not unwind.
  crash_reports::run_caught([&] { answer_dialog(native, response, run); });
  delete run;
}

}  // namespace

void GtkPlugins::dialog(bool save, const Json& options, const Reply& reply) {
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // A save names one file, so "multiple" counts for open alone. The same flag later decides
  // whether the answer is an array.
  const bool multiple = !save && flag_option(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto name = text_option(options, "defaultPath"); !name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
      // Extensions come without a dot: "png" becomes the pattern "*.png". Entries that are not
      // strings are passed over.
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& ext : f["extensions"])
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      // The chooser takes over the filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* run = new DialogRun{glib::Ptr<GtkFileChooserNative>(native), &chosen_, reply, multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

bool GtkPlugins::handle(std::string_view name, const Json& sent, const Reply& reply) {
  // Past this test the result is true on each path, so an unknown plugin command gets an error
  // reply instead of being offered elsewhere.
  if (name.rfind("plugin:", 0) != 0) return false;
  // Static because args is a reference that may be bound to it. Null or an array from the page
  // then counts as no arguments.
  static const Json empty = Json::object();
  const Json& args = sent.is_object() ? sent : empty;
  const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  if (name == "plugin:dialog|open") {
    dialog(false, options, reply);
  } else if (name == "plugin:dialog|save") {
    dialog(true, options, reply);
  } else if (name == "plugin:fs|read_file") {
    reply(read_chosen_file(chosen_, args));
  } else if (name == "plugin:fs|write_file") {
    reply(write_chosen_file(chosen_, args));
  } else if (name == "plugin:opener|open_url") {
    const std::string url = text_option(args, "url");
    if (!url_allowed(context_, url)) {
      reply(Outcome::error("Not allowed to open url " + url));
      return true;
    }
    // GIO hands the address to the desktop's handler directly: no shell is involved.
    GError* err = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    // Takes over the error, so that both ways out free it; after a successful launch it is null.
    glib::Ptr<GError> failure(err);
    if (!launched) {
      reply(Outcome::error(failure != nullptr ? failure->message : "cannot open the address"));
      return true;
    }
    reply(Outcome::null());
  } else {
    reply(Outcome::error("Command " + std::string(name) + " not allowed"));
  }
  return true;
}

}  // namespace uvo
