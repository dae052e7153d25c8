// A WebKitGTK window of the real window's size and settings that opens one address and runs the
// scripts its driver sends, so a benchmark can time a page in the window's own engine:
//   uvo-bench-webkit-probe URL [INIT-SCRIPT]
// INIT-SCRIPT, a file, runs at the start of every document of the top frame. Prints "loaded" each
// time a page has loaded. Then reads scripts from standard input, each a function
// body ended by a line "//--end"; each runs in the page (promises are awaited) and its value comes
// back on one line as "result " and the value as JSON, or "error " and the message.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

WebKitWebView* view = nullptr;
std::string pending;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Line feeds inside a message would break the one-line answer.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void on_finished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    print_line("error " + one_line(error != nullptr ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  print_line(std::string("result ") + (json != nullptr ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if ((condition & G_IO_IN) != 0) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      std::string text(line, length);
      g_free(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text == "//--end") {
        webkit_web_view_call_async_javascript_function(view, pending.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_finished, nullptr);
        pending.clear();
      } else {
        pending += text;
        pending += '\n';
      }
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) print_line("loaded");
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: uvo-bench-webkit-probe URL [INIT-SCRIPT] (with a display)\n");
    return 1;
  }
  const char* cache = g_get_user_cache_dir();
  gchar* data_dir = g_build_filename(cache, "uvo-bench-webkit-probe", "data", nullptr);
  gchar* cache_dir = g_build_filename(cache, "uvo-bench-webkit-probe", "cache", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  const char* languages[] = {"en-GB", nullptr};
  webkit_web_context_set_preferred_languages(context, languages);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (argc == 3) {
    gchar* source = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(argv[2], &source, nullptr, &error)) {
      std::fprintf(stderr, "%s\n", error->message);
      return 1;
    }
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // The web process failing is a result of its own, not a hang.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     print_line(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "terminated memory" : "terminated crashed");
                   }),
                   nullptr);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);

  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();

  g_io_channel_unref(input);
  g_free(data_dir);
  g_free(cache_dir);
  g_object_unref(data);
  return 0;
}
