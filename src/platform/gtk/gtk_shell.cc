// The desktop shell over GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <iostream>
#include <memory>
#include <string>

#include "common/json_depth.hh"
#include "crash_reports/boundary.hh"
#include "platform/chosen_files.hh"
#include "platform/glib_ptr.hh"
#include "platform/kept_answers.hh"
#include "platform/gtk/plugins.hh"
#include "platform/locale_settings.hh"
#include "platform/page_bridge.hh"
#include "platform/process.hh"
#include "platform/shell.hh"
#include "platform/trace.hh"
#include "platform/user_dirs.hh"
#include "platform/window.hh"
#include "runtime/main_context.hh"
#include "runtime/task_pool.hh"

namespace uvo::glib {
// A user script is a boxed, reference-counted value and not a GObject, so the default release
// through g_object_unref would be wrong for it.
template <>
struct Unref<WebKitUserScript> {
  void operator()(WebKitUserScript* p) const noexcept { webkit_user_script_unref(p); }
};
}  // namespace uvo::glib

namespace uvo {
namespace {

constexpr const char* scheme = "uvo";
constexpr const char* origin_prefix = "uvo://localhost/";
// The signal detail `script-message-with-reply-received::uvo` in build() repeats this name and
// must change together with it.
constexpr const char* handler_name = "uvo";
// Answers above this size are fetched by the page from this address; messages above the next
// one are read off the main thread.
constexpr const char* answer_prefix = "uvo://localhost/.answer/";
// Compared as a whole, and only for a POST; another method on this address falls through to the
// asset lookup.
constexpr const char* call_address = "uvo://localhost/.call";
// 1 MiB, compared with `>`: an envelope of exactly 1048576 bytes still goes back through the
// reply.
constexpr std::size_t large_answer_bytes = 1 << 20;
// 256 KiB, measured with strlen, so in bytes of UTF-8 and not in characters.
constexpr std::size_t large_message_bytes = 256 << 10;

// Answers `<base>/<identifier>/webview`, created with its parents. Both the identifier's folder
// and the one below it are closed to other users. Without a base the text is empty, which build()
// passes to WebKit as a null directory.
std::string private_dir(const std::optional<std::filesystem::path>& base, const std::string& identifier) {
  if (!base) return {};
  auto dir = *base / identifier / "webview";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod((*base / identifier).c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir.string();
}

// Positions exist only under X11: Wayland gives a window neither a position nor a say in it.
bool has_window_positions(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  // Asked of the display at run time, since a program built with X11 support may still run under
  // Wayland.
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget));
#else
  (void)widget;
  return false;
#endif
}

// GTK hides a tooltip at a press and shows none until the pointer moves again; but the web view
// learns the tooltip of a `title` from its web process, which may answer for the pointer's last
// move after the press, and GTK would then show it over what the click opened (a dialog). The
// view's tooltips wait for a move after each press.
void hold_tooltips_after_press(GtkWidget* view) {
  // The flag belongs to the view, which deletes it with its other data when it is finalized; the
  // three handlers below share the pointer without owning it.
  auto* held = new bool(false);
  g_object_set_data_full(G_OBJECT(view), "uvo-tooltips-held", held, +[](gpointer p) { delete static_cast<bool*>(p); });
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer held) -> gboolean {
                     *static_cast<bool*>(held) = true;
                     // FALSE lets the press go on to the page; this handler just takes note of it.
                     return FALSE;
                   }),
                   held);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer held) -> gboolean {
                     *static_cast<bool*>(held) = false;
                     return FALSE;
                   }),
                   held);
  // Runs before the view's own handler, which would fill in the tooltip.
  g_signal_connect(view, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean keyboard, GtkTooltip*, gpointer held) -> gboolean {
                     // A press sets the flag, so a late query is stopped here; the next motion
                     // clears it and the query after that passes. Keyboard tooltips do not depend
                     // on the pointer and pass even while the flag is set.
                     if (*static_cast<bool*>(held) && !keyboard) g_signal_stop_emission_by_name(widget, "query-tooltip");
                     return FALSE;
                   }),
                   held);
}

// Presents the GTK window as a MainWindow and turns its signals into WindowEvents for one handler.
// The interface counts in physical pixels and GTK in logical ones, so sizes and positions are
// multiplied by the scale factor on the way out and divided on the way in. Once the window is
// destroyed its pointer must not be used, so the overrides that reach GTK test `gone_` first and
// answer an error.
class GtkMainWindow final : public MainWindow {
 public:
  // The signals carry a raw `this`: the object must stay at one address and outlive the window's
  // signals.
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkMainWindow::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkMainWindow::on_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkMainWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkMainWindow::on_focus_out), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkMainWindow::on_destroy), this);
  }

  Result<void> show() override {
    if (gone_) return closed();
    // Presenting also shows a window that was built hidden, so this serves the first showing as
    // well as bringing the window forward.
    gtk_window_present(window_);
    return {};
  }

  Result<bool> is_minimized() override {
    if (gone_) return closed();
    GdkWindow* gdk = gtk_widget_get_window(widget());
    // A window that has not been realized has no GdkWindow yet and counts as not minimized.
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  Result<bool> is_maximized() override {
    if (gone_) return closed();
    return gtk_window_is_maximized(window_) != FALSE;
  }

  Result<PhysicalSize> inner_size() override {
    if (gone_) return closed();
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    const int scale = gtk_widget_get_scale_factor(widget());
    // At scale 2, a logical 800 by 600 answers 1600 by 1200. The lower bound of 0 keeps a negative
    // number from wrapping around in the unsigned cast.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                        static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  }

  Result<PhysicalPosition> outer_position() override {
    if (gone_) return closed();
    // Reading a position under Wayland is an error, while setting one below succeeds without
    // moving anything; a caller that restores a saved place needs no case of its own.
    if (!has_window_positions(widget())) return error("the window system gives windows no position");
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);  // the frame's corner, for the default gravity
    const int scale = gtk_widget_get_scale_factor(widget());
    return PhysicalPosition{x * scale, y * scale};
  }

  Result<void> set_inner_size(PhysicalSize size) override {
    if (gone_) return closed();
    const int scale = gtk_widget_get_scale_factor(widget());
    // The division drops the remainder: 1601 pixels at scale 2 ask for 800, which inner_size()
    // then reads back as 1600. The lower bound of 1 is needed because gtk_window_resize rejects a
    // zero size.
    gtk_window_resize(window_, std::max(1, static_cast<int>(size.width) / scale),
                      std::max(1, static_cast<int>(size.height) / scale));
    return {};
  }

  Result<void> set_outer_position(PhysicalPosition position) override {
    if (gone_) return closed();
    if (!has_window_positions(widget())) return {};
    const int scale = gtk_widget_get_scale_factor(widget());
    // Integer division rounds toward zero, also left of or above the origin: -3 at scale 2 becomes
    // -1.
    gtk_window_move(window_, position.x / scale, position.y / scale);
    return {};
  }

  Result<void> maximize() override {
    if (gone_) return closed();
    // Just a request to the window manager, as iconifying is: success here does not mean that the
    // state has changed yet. The change is reported through on_state.
    gtk_window_maximize(window_);
    return {};
  }

  Result<void> minimize() override {
    if (gone_) return closed();
    gtk_window_iconify(window_);
    return {};
  }

  Result<std::vector<MonitorArea>> monitors() override {
    if (gone_) return closed();
    GdkDisplay* display = gtk_widget_get_display(widget());
    std::vector<MonitorArea> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      // Each monitor is scaled by its own factor, not by the window's: an area starting at logical
      // x 1920 on a monitor of scale 2 is answered as 3840.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      out.push_back({{area.x * scale, area.y * scale},
                     {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                      static_cast<std::uint32_t>(std::max(area.height, 0) * scale)}});
    }
    return out;
  }

  // There is one handler; a second call replaces the first, and an empty function turns delivery
  // off.
  void on_event(std::function<void(WindowEvent)> handler) override { handler_ = std::move(handler); }

  GtkWindow* gtk() const { return window_; }

 private:
  static Error closed() { return error("the window is closed"); }
  GtkWidget* widget() const { return GTK_WIDGET(window_); }

  // The callers are signal handlers run from GTK's C code, through which a C++ exception must not
  // unwind, so the handler runs inside run_caught.
  void deliver(WindowEvent event) {
    if (!handler_) return;
    crash_reports::run_caught([&] { handler_(event); });
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    // GTK sends the same signal for a move and for a resize; the remembered size tells them apart.
    // It starts at -1, so the first signal counts as a resize, and a change of both place and size
    // is reported as resized alone.
    const bool resized = e->width != self->last_width_ || e->height != self->last_height_;
    self->last_width_ = e->width;
    self->last_height_ = e->height;
    self->deliver(resized ? WindowEvent::resized : WindowEvent::moved);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self_ptr) {
    // Maximizing, iconifying and the like share this one event; a handler that needs the new state
    // has to ask is_maximized() or is_minimized().
    static_cast<GtkMainWindow*>(self_ptr)->deliver(WindowEvent::resized);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkMainWindow*>(self_ptr)->deliver(WindowEvent::focus_gained);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkMainWindow*>(self_ptr)->deliver(WindowEvent::focus_lost);
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    // Delivered while the window still exists, so the handler can still read its size and
    // position. GTK's default handling then destroys the window, which leads to on_destroy.
    static_cast<GtkMainWindow*>(self_ptr)->deliver(WindowEvent::close_requested);
    return FALSE;  // the close goes on
  }
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    self->gone_ = true;
    // Moved into a local, which dies at the end of the function: whatever the handler's captures
    // do while they are destroyed, they find `gone_` set and handler_ already empty.
    auto dropped = std::move(self->handler_);
    self->handler_ = nullptr;
  }

  // Not owned: GTK keeps a top-level window until it is destroyed, so this is valid only while
  // `gone_` is false.
  GtkWindow* window_;
  std::function<void(WindowEvent)> handler_;
  bool gone_ = false;
  int last_width_ = -1;
  int last_height_ = -1;
};

// Owns the page's view and window and carries the calls between the page and the commands. A call
// arrives in take_message or take_posted_call, waits in incoming_ until it is parsed and its turn
// has come, is checked and dispatched by hand_on, and is answered by respond. build() has to
// succeed before run(). Widgets, queue and kept answers belong to the main thread; work from other
// threads gets there through post_to_main.
class GtkShell final : public Shell, public AppHandle {
 public:
  GtkShell(const AppContext& context, ShellHooks hooks)
      : context_(context), hooks_(std::move(hooks)), token_(random_token()) {}

  // Test switch UVO_TEST_MAIN_LOOP_GAPS: every time the window's main loop was away for more than
  // 40 ms, traces "main-loop-gap <ms>", so tests and benchmarks can tell that it kept drawing.
  static void watch_main_loop() {
    if (std::getenv("UVO_TEST_MAIN_LOOP_GAPS") == nullptr) return;
    static gint64 last = g_get_monotonic_time();
    g_timeout_add(10, [](gpointer) -> gboolean {
      const gint64 now = g_get_monotonic_time();
      // The clock counts microseconds. The timer asks for a tick every 10 ms, so a tick 75 ms
      // after the last one traces `main-loop-gap 75`, and one after exactly 40 ms traces nothing.
      if (now - last > 40'000) trace_event("main-loop-gap", std::to_string((now - last) / 1000));
      last = now;
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }

  // Works from the inside out: web context and scheme, message handler and bridge, view, window,
  // plugins. Loading the page comes last, because its first request needs the scheme and its first
  // call needs the bridge and plugins_.
  Result<void> build() {
    watch_main_loop();
    const WindowConfig* config = nullptr;
    // The loop does not stop at a match: of several windows labelled `main`, the last one counts.
    for (const auto& w : context_.windows)
      if (w.label == "main") config = &w;
    if (config == nullptr) return error("the packaged configuration has no window main");

    const std::string data_dir = private_dir(user_data_home(), context_.identifier);
    const std::string cache_dir = private_dir(user_cache_home(), context_.identifier);
    // A null directory leaves the choice to WebKit. The final nullptr ends the list of properties.
    glib::Ptr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
        cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager.get());
    // The web view reads its languages from the C library, which takes a locale the machine lacks
    // for C; the user's settings name the language either way.
    if (const auto language = preferred_language_tag()) {
      // WebKit takes a list that ends with a null pointer, not a count.
      const char* languages[] = {language->c_str(), nullptr};
      webkit_web_context_set_preferred_languages(web_context_, languages);
    }

    webkit_web_context_register_uri_scheme(web_context_, scheme, &GtkShell::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // The secure mark keeps the page's own addresses from being treated as mixed content; the CORS
    // mark lets requests made under the CORS rules reach the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    glib::Ptr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content.get(), "script-message-with-reply-received::uvo", G_CALLBACK(&GtkShell::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler_name, nullptr);
    const std::string bridge = page_bridge_script(handler_name, token_);
    // Injected into the top frame alone: a nested frame gets neither the bridge nor the token
    // inside it. Document start puts it in place before the page's own scripts run.
    glib::Ptr<WebKitUserScript> script(
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());

    // Both properties can be set only at construction, so the context and the content manager must
    // be complete enough to be passed here.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content.get(), nullptr));
    hold_tooltips_after_press(GTK_WIDGET(view_));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    // Commit is the moment a new document replaces the old one. Telling large_answers_ at this
    // point lets respond() notice that the page which made a call is gone.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED)
                         crash_reports::run_caught([self] { static_cast<GtkShell*>(self)->large_answers_.page_loaded(); });
                     }),
                     this);
    // Window tests read the page's title (it follows the interface language) from the trace.
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                       crash_reports::run_caught([view] {
                         const char* title = webkit_web_view_get_title(view);
                         trace_event("title", title == nullptr ? "" : title);
                       });
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config->title.c_str());
    gtk_window_set_default_size(window_, config->width, config->height);
    GdkGeometry geometry{};
    geometry.min_width = config->min_width;
    geometry.min_height = config->min_height;
    // The hint flag makes GTK read just the two minimum fields; the zeroed rest of the geometry is
    // ignored.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Showing a window does not show its children, so the view is shown by itself, even when the
    // window starts hidden.
    gtk_widget_show(GTK_WIDGET(view_));
    set_window_icon();
    // Connected before GtkMainWindow connects its own destroy handler, so it runs first.
    // gtk_main_quit just asks the loop to end, so on_destroy still runs in the same emission.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    main_window_ = std::make_unique<GtkMainWindow>(window_);
    plugins_ = std::make_unique<GtkPlugins>(window_, context_);

    const std::string address = std::string("uvo://localhost") + config->page;
    webkit_web_view_load_uri(view_, address.c_str());
    if (config->visible) gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }

  // The window's icon comes from the program itself, never from a file on disk.
  void set_window_icon() {
    auto icon = serve_asset(context_.assets, "/app-icons/uvo-192.png");
    // A missing or undecodable icon is no failure: the window keeps the default one and build()
    // goes on.
    if (!icon) return;
    glib::Ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(icon->body.data()),
                                                 icon->body.size(), nullptr);
    // The loader must be closed before its last reference goes, even after a failed write. That is
    // why the close stands first in the condition and the write's result is kept until here.
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && written) {
      // The pixbuf belongs to the loader; the window takes a reference of its own before the
      // loader is released.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(window_, pixbuf);
    }
  }

  void run() override {
    // Setup runs from within the loop and not before it: gtk_main_quit needs a running loop, so a
    // hook that closes the window still ends gtk_main(). Default priority puts it ahead of idle
    // work such as redrawing.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          crash_reports::run_caught([&] {
            if (shell->hooks_.setup) shell->hooks_.setup(*shell);
          });
          // Removing the source makes setup run once.
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
  }

  // AppHandle
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // The name is copied and the payload dumped on the caller's thread, since neither reference
    // need be valid when the closure runs later.
    post_to_main([this, event = std::string(event), text = payload.dump()] {
      if (view_ == nullptr) return;
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
      // Name and payload travel as arguments of the script function, not as part of its source, so
      // quotes or line breaks in them need no escaping. The payload arrives as JSON text.
      g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(text.c_str()));
      static const char* body = "if (window.__uvoBridge) window.__uvoBridge.deliver(name, payload); return null;";
      // The -1 says that the body ends with a null byte. The call takes over the floating variant,
      // and without a callback its result is not looked at; an event sent before the bridge exists
      // is dropped by the script's own test.
      webkit_web_view_call_async_javascript_function(view_, body, -1, g_variant_builder_end(&builder), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    });
  }

  void post_to_main(std::function<void()> fn) override {
    post_to_context(nullptr, G_PRIORITY_DEFAULT, [fn = std::move(fn)] {
      // A task is called from GLib's C code, so an exception has to end here. The signal handlers
      // are put back afterwards, as on_message does.
      crash_reports::run_caught(fn);
      crash_reports::keep_signal_handlers();
    });
  }

  // Null until build() has made the window. After the window is destroyed the object remains, and
  // its methods answer that it is closed.
  MainWindow* main_window() override { return main_window_.get(); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    // Only the asset lookup can fault, and it comes before the request is finished.
    if (!crash_reports::run_caught([&] { static_cast<GtkShell*>(self_ptr)->serve_request(request); })) {
      // Without a response or an error the page's request would stay pending.
      glib::Ptr<GError> err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request failed"));
      webkit_uri_scheme_request_finish_error(request, err.get());
    }
  }

  void serve_request(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.rfind(answer_prefix, 0) == 0) return serve_answer(request, uri.substr(std::strlen(answer_prefix)));
    if (uri == call_address) {
      const char* method = webkit_uri_scheme_request_get_http_method(request);
      if (method != nullptr && std::string_view(method) == "POST") return take_posted_call(request);
    }
    std::optional<ServedAsset> asset;
    // The lookup is given the path alone, so a query behind the address does not change which file
    // is found.
    if (uri.rfind(origin_prefix, 0) == 0) asset = serve_asset(context_.assets, webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      glib::Ptr<GError> err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a file of the program"));
      webkit_uri_scheme_request_finish_error(request, err.get());
      return;
    }
    const gsize size = asset->body.size();
    // Copies the body: the asset dies with this function, while WebKit may read the stream later.
    glib::Ptr<GBytes> bytes(g_bytes_new(asset->body.data(), size));
    glib::Ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    glib::Ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", context_.content_security_policy.c_str());
    // Holds WebKit to the type declared here instead of one guessed from the bytes.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // A large answer, fetched once by the page's bridge (the reply named it): sent as bytes, it
  // never becomes a string of the window's script engine, whose heap would keep it.
  void serve_answer(WebKitURISchemeRequest* request, const std::string& id) {
    auto kept = large_answers_.take(id);
    if (!kept) {
      glib::Ptr<GError> err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer"));
      webkit_uri_scheme_request_finish_error(request, err.get());
      return;
    }
    // The text moves to the heap and GBytes borrows it, which avoids copying more than 1 MiB. The
    // free function deletes it when the last reader lets go, which may be after this function has
    // returned.
    auto* text = new std::string(std::move(*kept));
    const gsize size = text->size();
    glib::Ptr<GBytes> bytes(g_bytes_new_with_free_func(
        text->data(), size,
        +[](gpointer owned) {
          delete static_cast<std::string*>(owned);
          platform::release_free_memory();
        },
        text));
    glib::Ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    glib::Ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    gboolean handled = FALSE;
    // When the decision itself fails, the navigation is refused. TRUE is needed with it, since
    // FALSE would hand the choice to WebKit's default.
    if (!crash_reports::run_caught([&] { handled = decide_policy(decision, type); })) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return handled;
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view never leaves the packaged page (a dropped file or a plain link included).
        if (uri != nullptr && std::string_view(uri).rfind(origin_prefix, 0) == 0)
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Links and scripts that ask for a window of their own get none.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      // Other decisions, such as those on a response, stay with WebKit's default.
      default:
        return FALSE;
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // TRUE tells WebKit that the reply is dealt with here, possibly after this handler has
    // returned; it holds even when take_message ends early.
    gboolean handled = TRUE;
    crash_reports::run_caught([&] { handled = self->take_message(message, reply); });
    // The script engine puts its own signal handlers in place the first time a message arrives.
    crash_reports::keep_signal_handlers();
    return handled;
  }

  // A message of the page on its way to its command. Messages are handed on in the order they
  // came; a large one (a sign-in's whole dataset, an import) is read off the main thread, and the
  // ones behind it wait for it.
  // A call reaches the shell as a message (answered through its reply) or, when large, posted to
  // the program's own address (answered as the request's response), so that it never becomes a
  // string of the window's script engine.
  struct Incoming {
    glib::Ptr<gchar> raw;                       // a message's text
    // Of `reply` and `posted` exactly one is set, and it carries a reference counted by hand. The
    // answer or refusal gives it back, so a call must be answered once and not touched afterwards.
    WebKitScriptMessageReply* reply = nullptr;  // its reply
    std::string body;                           // a posted call's text
    WebKitURISchemeRequest* posted = nullptr;   // its request
    bool read = false;
    std::optional<std::string> refusal;  // the error answered instead
    nlohmann::json call;
  };

  // Parses the text with exceptions turned off: malformed JSON becomes a discarded value, in which
  // hand_on finds no token and refuses. A small message is parsed on the main thread, a large or
  // posted one on the pool.
  static void read_call(Incoming& in) {
    const char* text = in.raw ? in.raw.get() : in.body.c_str();
    // Copying or dumping a deeper value would recurse past the end of the stack.
    if (auto too_deep = json_depth_error(text)) in.refusal = *too_deep;
    else in.call = nlohmann::json::parse(text, nullptr, false);
    // The text is dropped as soon as it is parsed, so a large call does not wait in the queue in
    // two forms. Swapping with an empty string frees the memory, which clear() would keep.
    in.raw.reset();
    std::string().swap(in.body);
    in.read = true;
  }

  // The envelope a call is answered with, by the way it came; page is the one that made the call.
  void respond(WebKitScriptMessageReply* reply, WebKitURISchemeRequest* posted, std::string envelope,
               std::uint64_t page) {
    // A posted call gets its envelope as the response whatever its size: it travels as bytes
    // already and needs no second fetch.
    if (posted != nullptr) {
      auto* text = new std::string(std::move(envelope));
      glib::Ptr<GBytes> bytes(g_bytes_new_with_free_func(
          text->data(), text->size(), +[](gpointer owned) { delete static_cast<std::string*>(owned); }, text));
      glib::Ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
      glib::Ptr<WebKitURISchemeResponse> response(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
      webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
      webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
      webkit_uri_scheme_request_finish_with_response(posted, response.get());
      // Gives back the reference that take_posted_call took.
      g_object_unref(posted);
      return;
    }
    // A long history's answer is fetched by the page instead (see serve_answer).
    if (envelope.size() > large_answer_bytes) {
      // `page` was noted when the call was dispatched. If another page has been loaded since,
      // nobody is left to fetch the answer, so nothing is kept and the reply ends in an error.
      const auto id = large_answers_.keep(page, std::move(envelope));
      if (!id) {
        webkit_script_message_reply_return_error_message(reply, "the page has been loaded anew");
        webkit_script_message_reply_unref(reply);
        return;
      }
      envelope = nlohmann::json({{"fetch", std::string(answer_prefix) + *id}}).dump();
    }
    // js_context_ is set by this point: a reply comes in through take_message, which stores the
    // context before it queues the call.
    glib::Ptr<JSCValue> value(jsc_value_new_string(js_context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
  }

  void take_posted_call(WebKitURISchemeRequest* request) {
    auto in = std::make_shared<Incoming>();
    // The answer comes long after serve() has returned, so the request is kept alive until
    // respond() releases it.
    in->posted = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // Queued before its body is read, so the call keeps its place: a small message arriving
    // meanwhile waits behind it.
    incoming_.push_back(in);
    // Reading the body can block, which would stop the window from drawing if it happened on the
    // main thread.
    blocking_pool().post([this, in, body] {
      if (body == nullptr) {
        // Even a POST without a body goes through the queue, so that it is answered in its turn
        // and its reference is released.
        in->refusal = "refused";
        in->read = true;
      } else {
        char chunk[65536];
        for (;;) {
          const gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
          // Zero is the end and a negative number an error. After an error the part read so far is
          // still parsed; a JSON object that was cut short does not parse and is refused.
          if (n <= 0) break;
          in->body.append(chunk, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
        read_call(*in);
      }
      // incoming_ may be touched on the main thread alone, so the pool just asks for the queue to
      // be looked at.
      post_to_main([this] { hand_on_messages(); });
    });
  }

  gboolean take_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    const char* page = webkit_web_view_get_uri(view_);
    // Takes nothing but a string sent while the view shows a page of the program. Anything else is
    // answered at once and does not enter the queue.
    if (!jsc_value_is_string(message) || page == nullptr || std::string_view(page).rfind(origin_prefix, 0) != 0) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    // Kept from the first message, because respond() needs a context to make its string in and
    // runs when the message is gone.
    if (js_context_ == nullptr) js_context_.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto in = std::make_shared<Incoming>();
    in->raw.reset(jsc_value_to_string(message));
    // A reference of its own, since the command answers after this handler has returned.
    in->reply = webkit_script_message_reply_ref(reply);
    incoming_.push_back(in);
    if (std::strlen(in->raw.get()) > large_message_bytes) {
      blocking_pool().post([this, in] {
        read_call(*in);
        post_to_main([this] { hand_on_messages(); });
      });
    } else {
      read_call(*in);
      // A small message joins the queue as well. If a large call A is still being read when a
      // small B arrives, B is parsed now but stays behind A; once A is read, the posted call hands
      // on both in order.
      hand_on_messages();
    }
    return TRUE;
  }

  // Stops at the first call that is not read yet, which keeps the order. Calling it with nothing
  // ready does no harm.
  void hand_on_messages() {
    while (!incoming_.empty() && incoming_.front()->read) {
      auto in = std::move(incoming_.front());
      // Taken off the queue before it is handed on, so a command that runs the main loop within
      // itself does not meet the same call again.
      incoming_.pop_front();
      hand_on(*in);
    }
  }

  void hand_on(Incoming& in) {
    // Copied out of `in`, which dies soon after this function returns, while the answer may come
    // much later.
    WebKitScriptMessageReply* reply = in.reply;
    WebKitURISchemeRequest* posted = in.posted;
    auto refuse = [&](const char* text) {
      // A posted call is refused with an `err` envelope, a message with an error on its reply. The
      // page number 0 has no effect here, as respond() uses it for replies alone.
      if (posted != nullptr) return respond(nullptr, posted, nlohmann::json({{"err", text}}).dump(), 0);
      webkit_script_message_reply_return_error_message(reply, text);
      webkit_script_message_reply_unref(reply);
    };
    if (in.refusal) return refuse(in.refusal->c_str());
    nlohmann::json& call = in.call;
    // Members are checked by kind: value() would throw on a token that is not a string.
    const auto token = call.find("token");
    // On a value that is no object, such as an array or text that did not parse, find() answers
    // end(), so such a call is refused below.
    const auto cmd = call.find("cmd");
    if (token == call.end() || !token->is_string() || *token != token_ || cmd == call.end() || !cmd->is_string())
      return refuse("refused");
    // Copied before `call` is cleared below, which leaves `token`, `cmd` and `found` dangling.
    const std::string name = cmd->get<std::string>();
    // The arguments are handed on as parsed here: no second parse, no copy.
    auto found = call.find("args");
    // A call without arguments gets an empty object; an explicit null is handed on as null.
    nlohmann::json args = found != call.end() ? std::move(*found) : nlohmann::json::object();
    call = nlohmann::json();
    trace_event("command", name);

    // The page number is read now, at dispatch, and not when the answer comes: that is how a
    // reload in between is noticed. The answer may be given from another thread, as post_to_main
    // brings it back, but just once, because respond() gives up the reference.
    auto answer = [this, reply, posted, name, page = large_answers_.page()](Outcome outcome) {
      post_to_main([this, reply, posted, name, page, envelope = outcome.envelope()]() mutable {
        trace_event("answer", name);
        respond(reply, posted, std::move(envelope), page);
      });
    };
    // The plugins are asked first, and the hook gets just the names they decline. For that,
    // handle() must leave the arguments and the answer usable when it answers false.
    if (plugins_->handle(name, args, answer)) return;
    hooks_.command(*this, name, std::move(args), std::move(answer));
  }

  AppContext context_;
  ShellHooks hooks_;
  // Made once for each shell: build() writes it into the bridge script, and hand_on() refuses a
  // call that does not bring it back.
  std::string token_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  glib::Ptr<JSCContext> js_context_;
  std::deque<std::shared_ptr<Incoming>> incoming_;  // main thread only
  KeptAnswers large_answers_;  // main thread only
  std::unique_ptr<GtkMainWindow> main_window_;
  std::unique_ptr<GtkPlugins> plugins_;
};

}  // namespace

// Opens the display and builds the window; a shell is handed out only when both have succeeded.
// run() is left to the caller.
Result<std::unique_ptr<Shell>> create_shell(const AppContext& context, ShellHooks hooks) {
  GError* err = nullptr;
  // Unlike gtk_init, which ends the process when no display can be opened, this answers false and
  // lets the caller report the reason.
  const bool opened = gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &err);
  // Takes over the error, if there is one. The reason below allows for a failure without an error
  // and for an empty message.
  glib::Ptr<GError> failure(err);
  if (!opened) {
    std::string why = failure != nullptr ? failure->message : "cannot open the display";
    return error(why.empty() ? std::string("cannot open the display") : why);
  }
  auto shell = std::make_unique<GtkShell>(context, std::move(hooks));
  UVO_TRY(shell->build());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace uvo
