// The least a web-view program does before its page has drawn: a GTK window with a WebKitGTK view,
// a private data folder, one page served from a custom scheme and one message answered. The
// first-render benchmark runs it beside the real program; it prints "rendered <epoch ms>" when the
// page's message arrives, sent as soon as its ready mark is set, and quits; with --stay it keeps
// running until it is ended, so the memory and idle benchmarks can watch it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool stay = false;

constexpr const char* page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>bench</title>
<style>body { margin: 0; font: 16px sans-serif; background: #f5f7fa; color: #15243b; }</style>
<script type="module">
document.body.innerHTML = "<h1>Ready</h1>";
document.documentElement.dataset.ready = "true";
window.webkit.messageHandlers.bench.postMessage("rendered");
</script></head><body></body></html>)";

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::char_traits<char>::length(page)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
  std::printf("rendered %lld\n", now_ms());
  std::fflush(stdout);
  JSCContext* context = jsc_context_new();
  JSCValue* answer = jsc_value_new_string(context, "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_object_unref(context);
  if (!stay) gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--stay") stay = true;
  const char* home = g_get_user_cache_dir();
  gchar* data_dir = g_build_filename(home, "uvo-bench-minimal", "data", nullptr);
  gchar* cache_dir = g_build_filename(home, "uvo-bench-minimal", "cache", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();

  g_free(data_dir);
  g_free(cache_dir);
  g_object_unref(data);
  return 0;
}
