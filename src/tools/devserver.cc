// Serves the packaged page and the command bridge on 127.0.0.1 for browser tests:
//   uvo-devserver [--port N] [--test-events]
// Commands: POST /ipc/NAME with a JSON body, answered {"ok": value} or {"err": "text"}.
// Events: server-sent events on /events. Every request needs this run's token, exactly one Host
// 127.0.0.1:PORT and no Origin but its own, so no other local process or web page (not even one
// of another port, whose requests carry the token cookie) can drive the data folder through it.
// All of that is checked before a body is read, and bodies are bounded.
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <string>

#include "bridge/dispatch.hh"
#include "common/json_depth.hh"
#include "crash_reports/boundary.hh"
#include "lib.hh"
#include "packaged/app_context.hh"
#include "platform/app.hh"
#include "platform/page_bridge.hh"
#include "platform/trace.hh"
#include "runtime/main_context.hh"

namespace uvo {
namespace {

constexpr const char* token_cookie = "uvo-devserver-token";

// Above what the page sends for the largest archive it imports, as JSON text with its escapes.
constexpr goffset max_body_bytes = 256 * 1024 * 1024;

// Events a client has not taken yet; one that falls this far behind is dropped, not waited on.
constexpr std::size_t max_queued_event_bytes = 1024 * 1024;

// The value of name in a list of name=value items split by separator, taken exactly as written:
// decoding would let "TOKEN%00anything" pass a comparison of C strings.
std::optional<std::string_view> item_value(std::string_view list, char separator, std::string_view name) {
  while (!list.empty()) {
    const auto end = list.find(separator);
    std::string_view item = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return item.substr(name.size() + 1);
  }
  return std::nullopt;
}

class DevServer final : public AppHandle {
 public:
  DevServer(AppContext context, bool test_events)
      : context_(std::move(context)), token_(random_token()), test_events_(test_events) {}

  Result<void> listen(unsigned port) {
    server_ = soup_server_new("server-header", "uvo-devserver", nullptr);
    soup_server_add_early_handler(server_, nullptr, &DevServer::on_headers, this, nullptr);
    soup_server_add_handler(server_, nullptr, &DevServer::on_request, this, nullptr);
    GError* err = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    const bool ok = soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(address);
    if (!ok) {
      std::string why = err->message;
      g_error_free(err);
      return error(why);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    host_ = "127.0.0.1:" + std::to_string(port_);
    return {};
  }

  std::string address() const { return "http://" + host_ + "/?token=" + token_; }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    post_to_main([this, chunk = "event: " + std::string(event) + "\ndata: " + payload.dump() + "\n\n"] {
      for (auto it = clients_.begin(); it != clients_.end();) {
        SoupServerMessage* client = it->first;
        std::size_t& queued = it->second;
        ++it;  // a dropped client leaves the map
        if (queued + chunk.size() > max_queued_event_bytes) {
          drop(client);
          continue;
        }
        queued += chunk.size();
        soup_message_body_append(soup_server_message_get_response_body(client), SOUP_MEMORY_COPY, chunk.data(),
                                 chunk.size());
        soup_server_message_unpause(client);
      }
    });
  }

  void post_to_main(std::function<void()> fn) override {
    post_to_context(nullptr, G_PRIORITY_DEFAULT, std::move(fn));
  }

  MainWindow* main_window() override { return nullptr; }

 private:
  static void on_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    crash_reports::run_caught([&] { static_cast<DevServer*>(self)->screen(msg); });
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    crash_reports::run_caught([&] { static_cast<DevServer*>(self)->handle(msg, path); });
  }

  static void respond(SoupServerMessage* msg, unsigned status, const char* type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
  }

  // A header given once, or none when it is absent or repeated (the list form joins repeats).
  static std::optional<std::string> single_header(SoupMessageHeaders* headers, const char* name) {
    const char* one = soup_message_headers_get_one(headers, name);
    const char* all = soup_message_headers_get_list(headers, name);
    if (one == nullptr || all == nullptr || std::string_view(one) != all) return std::nullopt;
    return std::string(one);
  }

  bool authorised(SoupServerMessage* msg) const {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (single_header(headers, "Host") != host_) return false;
    // Another page, even of another port of this host, may send the token cookie but names itself.
    if (const char* origin = soup_message_headers_get_list(headers, "Origin"); origin != nullptr && origin != "http://" + host_)
      return false;
    if (const char* site = soup_message_headers_get_list(headers, "Sec-Fetch-Site");
        site != nullptr && std::string_view(site) == "cross-site")
      return false;
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    if (query != nullptr && item_value(query, '&', "token") == token_) return true;
    if (const char* t = soup_message_headers_get_list(headers, "X-Uvo-Token"); t != nullptr && token_ == t) return true;
    if (const char* cookies = soup_message_headers_get_list(headers, "Cookie");
        cookies != nullptr && item_value(cookies, ';', token_cookie) == token_)
      return true;
    return false;
  }

  // Runs on the request's headers, before its body is read: a status set here ends the request.
  void screen(SoupServerMessage* msg) {
    if (!authorised(msg)) {
      refuse(msg, 403, "forbidden\n");
      return;
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    switch (soup_message_headers_get_encoding(headers)) {
      case SOUP_ENCODING_NONE: break;
      case SOUP_ENCODING_CONTENT_LENGTH:
        if (soup_message_headers_get_content_length(headers) > max_body_bytes) refuse(msg, 413, "body too large\n");
        break;
      default: refuse(msg, 411, "a body needs its length\n");  // a chunked body could grow without end
    }
  }

  static void refuse(SoupServerMessage* msg, unsigned status, const std::string& body) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    const bool has_body = encoding != SOUP_ENCODING_NONE &&
                          (encoding != SOUP_ENCODING_CONTENT_LENGTH || soup_message_headers_get_content_length(headers) != 0);
    if (!has_body) {
      respond(msg, status, "text/plain", body);
      return;
    }
    // The server would still read (and keep) the whole body before it answers, so the connection
    // is taken from it, answered here and closed.
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (stream == nullptr) return;
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    g_output_stream_write_all(g_io_stream_get_output_stream(stream), answer.data(), answer.size(), nullptr, nullptr,
                              nullptr);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }

  void handle(SoupServerMessage* msg, const char* path_c) {
    const std::string path = path_c;
    const std::string method = soup_server_message_get_method(msg);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(out, "Cache-Control", "no-store");

    if (path.rfind("/ipc/", 0) == 0 && method == "POST") return call(msg, path.substr(5));
    if (path == "/events" && method == "GET") return subscribe(msg);
    if (test_events_ && path.rfind("/test/emit/", 0) == 0 && method == "POST") {
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      const std::string text(data == nullptr ? "" : data, size);
      nlohmann::json payload = json_depth_error(text) ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
      g_bytes_unref(bytes);
      emit(path.substr(11), payload.is_discarded() ? nlohmann::json() : payload);
      respond(msg, 200, "application/json", "null");
      return;
    }
    if (method != "GET" && method != "HEAD") {
      respond(msg, 405, "text/plain", "method not allowed\n");
      return;
    }
    auto asset = serve_asset(context_.assets, path);
    if (!asset) {
      respond(msg, 404, "text/plain", "not found\n");
      return;
    }
    soup_message_headers_append(out, "Content-Security-Policy", context_.content_security_policy.c_str());
    soup_message_headers_append(out, "X-Content-Type-Options", "nosniff");
    if (path == "/" || path == "/index.html") {
      const std::string cookie = std::string(token_cookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
      soup_message_headers_append(out, "Set-Cookie", cookie.c_str());
    }
    respond(msg, 200, asset->mime.c_str(), asset->body);
  }

  void call(SoupServerMessage* msg, const std::string& name) {
    trace_event("command", name);

    // The client may go away before an asynchronous answer; the message stays ours until then.
    g_object_ref(msg);
    soup_server_message_pause(msg);
    auto answer = [this, msg](Outcome outcome) {
      post_to_main([msg, envelope = outcome.envelope()] {
        respond(msg, 200, "application/json", envelope);
        soup_server_message_unpause(msg);
        g_object_unref(msg);
      });
    };
    if (name.rfind("plugin:", 0) == 0) {
      answer(Outcome::error("Command " + name + " not available outside the desktop shell"));
      return;
    }
    // The body is parsed once, where it lies; the dispatcher takes the parsed value.
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string_view args = size == 0 ? std::string_view("{}") : std::string_view(data, size);
    const bool handled = dispatch_command(command_table(), *this, name, args, answer);
    g_bytes_unref(bytes);
    if (!handled) answer(Outcome::error(unknown_command_text(name)));
  }

  void subscribe(SoupServerMessage* msg) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(out, "text/event-stream", nullptr);
    soup_server_message_set_status(msg, 200, nullptr);
    const std::string hello = ": connected\n\n";
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, hello.data(),
                             hello.size());
    // Written events are let go, so the queue holds only what the client has not taken.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    clients_[msg] = hello.size();
    g_signal_connect(msg, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage* m, guint size, gpointer self) {
                       auto& clients = static_cast<DevServer*>(self)->clients_;
                       if (auto it = clients.find(m); it != clients.end()) it->second -= std::min<std::size_t>(size, it->second);
                     }),
                     this);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       static_cast<DevServer*>(self)->clients_.erase(m);
                     }),
                     this);
    g_signal_connect(msg, "disconnected", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       static_cast<DevServer*>(self)->clients_.erase(m);
                     }),
                     this);
  }

  // Ends a client's connection under it; its message then finishes as a disconnected one.
  void drop(SoupServerMessage* client) {
    clients_.erase(client);
    if (GSocket* socket = soup_server_message_get_socket(client)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    soup_server_message_unpause(client);
  }

  AppContext context_;
  std::string token_;
  bool test_events_;
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  std::string host_;
  std::map<SoupServerMessage*, std::size_t> clients_;  // each event client's queued bytes
};

}  // namespace
}  // namespace uvo

int main(int argc, char** argv) {
  uvo::crash_reports::install_failure_hook();
  unsigned port = 0;
  bool test_events = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || value > 65535) {
        std::cerr << "uvo-devserver: bad port " << argv[i] << "\n";
        return 2;
      }
      port = static_cast<unsigned>(value);
    } else if (arg == "--test-events") {
      test_events = true;
    } else {
      std::cerr << "usage: uvo-devserver [--port N] [--test-events]\n";
      return 2;
    }
  }
  uvo::crash_reports::init_crash_reports();
  // Never destroyed: the commands finished on the way out still answer through it.
  auto* server = new uvo::DevServer(uvo::build_app_context(), test_events);
  if (auto listening = server->listen(port); !listening) {
    std::cerr << "uvo-devserver: " << listening.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << server->address() << std::endl;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  uvo::shut_down_native_side();
  return 0;
}
