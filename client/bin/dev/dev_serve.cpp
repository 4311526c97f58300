// velto-dev serve: the page and its invoke/event bridge over HTTP on 127.0.0.1, so
// that a browser under test (Playwright) drives the real page against the real
// backend.
//
// Only loopback is bound, and every request must carry the random token given on
// the command line: as ?token=… once (the answer then sets an HttpOnly, SameSite
// cookie), as that cookie, or as the header X-Velto-Token. Requests whose Host is
// not this loopback address, and calls whose Origin is another site, are refused.
//   GET  /…                    the page's files (with the content security policy)
//   GET  /__velto/ipc.js       the page side of the bridge
//   POST /__velto/invoke/NAME  body = the arguments; answers {"ok":…} or {"err":"…"}
//   POST /__velto/window/NAME  a window call; no window shows the page here, so {"err":"…"}
//   GET  /__velto/events       the page events as a server-sent event stream
// and paths for tests that stand in for what the VM start pipeline does:
//   POST /__velto/debug/ensure-core  body {"id": VM id, "spec": core description}:
//                              the VM's core as the start pipeline ensures it, then
//                              pinned to the VM's saved route; answers {"port": P}
//   GET  /__velto/debug/cores  every core's status by VM id
//   POST /__velto/debug/vpn-failure  body {"id": VM id, "code": failure code}: the
//                              failure report of a VPN start that failed now
// With --background the program also starts what the client's setup hook starts for
// the VM network and the host proxy: the start-up restore, the proxy supervisor, the
// network watcher and the LAN tunnels.
// Commands are dispatched on this program's main thread, like the window's. SIGINT
// and SIGTERM end the program as the client's exit does: the system proxy is put
// back and every core is stopped.
// A request must arrive whole within kRequestTime and its answer leave within the
// same time (event streams aside), a request with more than one Host gets 400, and
// running out of descriptors only pauses accepting, with a line on stderr.
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

#include "app/app_state.hpp"
#include "desktop/lantunnel.hpp"
#include "dev_core.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/conncheck.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/registry.hpp"
#include "network/netwatch.hpp"
#include "platform/headless.hpp"
#include "platform/ui_assets.hpp"
#include "shell/commands.hpp"
#include "shell/lib/setup.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
template <class Sig>
using Channel = asio::experimental::concurrent_channel<Sig>;

constexpr std::string_view kUsage =
    "serve --port P --token T [--ui DIR] [--background]  serve the page and the bridge on 127.0.0.1";
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxBody = 8u << 20;
// How long a request may take to arrive, and its answer to leave. A browser may
// connect ahead and send its request a while later, so a scaled test clock never
// makes this shorter than kLeastRequestTime.
constexpr Duration kRequestTime = std::chrono::seconds(30);
constexpr Duration kLeastRequestTime = std::chrono::seconds(3);
// The pause before accepting again after a failed accept (descriptors used up).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Page events fanned out to every open event stream. Thread-safe.
class EventHub {
 public:
  using Stream = Channel<void(boost::system::error_code, std::string)>;
  std::shared_ptr<Stream> subscribe() {
    auto s = std::make_shared<Stream>(runtime_executor(), 4096);
    std::lock_guard lk(mu_);
    streams_.push_back(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard lk(mu_);
    streams_.remove(s);
  }
  void broadcast(const std::string& line) {
    std::lock_guard lk(mu_);
    for (auto& s : streams_) s->try_send(boost::system::error_code{}, line);
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Stream>> streams_;
};

struct Server {
  App* app;
  platform::HeadlessHost* host;
  EventHub* events;
  std::string token;
  std::filesystem::path ui_dir;
  std::uint16_t port = 0;
};

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Percent-decoding of a URL path; none for malformed escapes and NUL bytes.
std::optional<std::string> url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    if (i + 2 >= s.size()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3 || v == 0) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::string_view query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    auto semi = cookies.find(';');
    auto item = cookies.substr(0, semi);
    while (item.starts_with(' ')) item.remove_prefix(1);
    if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return {};
}

bool is_own_host(const Server& srv, std::string_view host) {
  auto p = std::to_string(srv.port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Task<Response> invoke(Server& srv, const Request& req, std::string name) {
  using ReplyChannel = Channel<void(boost::system::error_code, platform::Answer)>;
  auto done = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  auto msg = std::make_shared<platform::InvokeMessage>(platform::InvokeMessage{
      std::move(name), platform::payload_from_text(req.body()),
      platform::Reply([done](platform::Answer a) { done->try_send(boost::system::error_code{}, std::move(a)); })});
  srv.host->post([&srv, msg] {
    if (!invoke_handler(*srv.app, *msg)) msg->reply.reject(platform::unknown_command_text(msg->name));
  });
  auto answer = co_await done->async_receive(asio::use_awaitable);
  co_return plain(req, http::status::ok, platform::reply_envelope(answer), "application/json");
}

Task<void> stream_events(Server& srv, tcp::socket& sock, const Request& req) {
  auto stream = srv.events->subscribe();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: connected\n\n";
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  while (!ec) {
    auto line = co_await stream->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto frame = "data: " + line + "\n\n";
    co_await asio::async_write(sock, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
  }
  srv.events->unsubscribe(stream);
}

Task<Result<json>> debug_ensure_core(Server& srv, const std::string& body) {
  auto doc = parse_json_unique_keys(body);
  if (!doc) co_return fail(std::move(doc.error()));
  auto id = doc->is_object() ? doc->find("id") : doc->end();
  auto spec_doc = doc->is_object() ? doc->find("spec") : doc->end();
  if (id == doc->end() || !id->is_string() || spec_doc == doc->end())
    co_return fail("需要 {\"id\": 虚拟机 id, \"spec\": 内核描述}");
  auto spec = core_spec_from_json(*spec_doc, "spec");
  if (!spec) co_return fail(std::move(spec.error()));
  auto core = co_await find_builtin_core(platform::resource_dir());
  if (!core) co_return fail("没有可用的内置内核");
  const std::string vm = id->get<std::string>();
  auto port = co_await ensure_core(srv.app->state.cores, vm, *core, std::move(*spec));
  if (!port) co_return fail(std::move(port.error()));
  auto state = co_await on_blocking([] { return load_state(); });
  const VmEntry* entry = find_vm(state.vms, vm);
  co_await pin_core_route(srv.app->state.cores, vm, parse_route_kind(entry ? entry->route_pref : ""));
  co_return json{{"port", *port}};
}

Task<Result<json>> debug_vpn_failure(Server& srv, const std::string& body) {
  auto doc = parse_json_unique_keys(body);
  if (!doc) co_return fail(std::move(doc.error()));
  auto id = doc->is_object() ? doc->find("id") : doc->end();
  auto code = doc->is_object() ? doc->find("code") : doc->end();
  if (id == doc->end() || !id->is_string() || code == doc->end() || !code->is_string())
    co_return fail("需要 {\"id\": 虚拟机 id, \"code\": 失败代码}");
  auto tool = find_manager_tool();
  if (!tool) co_return fail("未检测到 Corvane");
  auto state = co_await on_blocking([] { return load_state(); });
  const VmEntry* vm = find_vm(state.vms, id->get<std::string>());
  if (!vm) co_return fail("找不到这台虚拟机");
  co_await report_vpn_failure(project_now(), *srv.app, *tool, vm->machine, vm->id, code->get<std::string>(),
                              std::nullopt);
  co_return json(nullptr);
}

Task<json> debug_cores(Server& srv) {
  auto& reg = srv.app->state.cores;
  auto lock = co_await reg.lock.lock();
  json out = json::object();
  for (const auto& [vm, entry] : reg.entries) out[vm] = core_status_json(copy_core_status(entry));
  co_return out;
}

// Decides the answer of one request; none when it was an event stream.
Task<std::optional<Response>> answer(Server& srv, tcp::socket& sock, const Request& req) {
  std::string_view target = req.target();
  auto qpos = target.find('?');
  auto query = qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1);
  auto path = url_decode(target.substr(0, qpos));

  // One Host only: with two, the check below and whatever reads the request after
  // it could each take a different one.
  if (req.count(http::field::host) > 1)
    co_return plain(req, http::status::bad_request, "more than one Host\n", "text/plain");
  if (!is_own_host(srv, req[http::field::host]))
    co_return plain(req, http::status::forbidden, "wrong host\n", "text/plain");
  auto query_token = query_param(query, "token");
  bool authorised = same_secret(query_token, srv.token) ||
                    same_secret(cookie_value(req[http::field::cookie], "velto_token"), srv.token) ||
                    same_secret(req["X-Velto-Token"], srv.token);
  if (!authorised || !path) co_return plain(req, http::status::forbidden, "forbidden\n", "text/plain");

  std::optional<Response> res;
  constexpr std::string_view kInvoke = "/__velto/invoke/";
  constexpr std::string_view kWindow = "/__velto/window/";
  constexpr std::string_view kEnsureCore = "/__velto/debug/ensure-core";
  constexpr std::string_view kVpnFailure = "/__velto/debug/vpn-failure";
  if (req.method() == http::verb::post &&
      (path->starts_with(kInvoke) || path->starts_with(kWindow) || *path == kEnsureCore || *path == kVpnFailure)) {
    auto origin = req[http::field::origin];
    if (!origin.empty() && !(origin.starts_with("http://") && is_own_host(srv, origin.substr(7))))
      co_return plain(req, http::status::forbidden, "wrong origin\n", "text/plain");
    if (*path == kEnsureCore || *path == kVpnFailure) {
      auto done = *path == kEnsureCore ? co_await debug_ensure_core(srv, req.body())
                                       : co_await debug_vpn_failure(srv, req.body());
      res = plain(req, http::status::ok,
                  platform::reply_envelope(done.has_value(), done ? done->dump() : done.error().full_text()),
                  "application/json");
    } else if (path->starts_with(kInvoke)) {
      res = co_await invoke(srv, req, path->substr(kInvoke.size()));
    } else {
      res = plain(req, http::status::ok, platform::reply_envelope(false, std::string(platform::kNoWindowText)),
                  "application/json");
    }
  } else if (req.method() != http::verb::get) {
    res = plain(req, http::status::method_not_allowed, "method not allowed\n", "text/plain");
  } else if (*path == "/__velto/debug/cores") {
    res = plain(req, http::status::ok, (co_await debug_cores(srv)).dump(), "application/json");
  } else if (*path == "/__velto/events") {
    co_await stream_events(srv, sock, req);
    co_return std::nullopt;
  } else if (*path == platform::kBridgeScriptPath) {
    res = plain(req, http::status::ok, std::string(platform::http_bridge_script()), "text/javascript; charset=utf-8");
  } else if (auto file = platform::read_ui_file(srv.ui_dir, *path)) {
    res = plain(req, http::status::ok, std::move(file->body), file->content_type);
    res->set("Content-Security-Policy", platform::content_security_policy());
  } else {
    res = plain(req, http::status::not_found, "not found\n", "text/plain");
  }
  if (!query_token.empty())
    res->set(http::field::set_cookie, "velto_token=" + srv.token + "; Path=/; HttpOnly; SameSite=Strict");
  co_return res;
}

// Runs one read or write of a connection for at most kRequestTime; false when the
// time ran out (the operation is then cancelled) or it failed.
template <class Op>
Task<bool> within_request_time(Op op) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::max(scaled(kRequestTime), kLeastRequestTime));
  auto r = co_await (op(asio::redirect_error(asio::use_awaitable, ec)) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && !ec;
}

Task<void> serve_connection(Server& srv, tcp::socket sock) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  bool read = co_await within_request_time(
      [&](auto token) { return http::async_read(sock, buffer, parser, std::move(token)); });
  boost::system::error_code ec;
  if (read) {
    auto res = co_await answer(srv, sock, parser.get());
    if (res) co_await within_request_time([&](auto token) { return http::async_write(sock, *res, std::move(token)); });
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

// A failed accept (descriptors used up, most often) pauses accepting and says so
// once, instead of ending the server's accepting for good.
Task<void> accept_loop(Server& srv, tcp::acceptor& acceptor) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      failing = false;
      spawn_task("serve connection", serve_connection(srv, std::move(sock)));
      continue;
    }
    if (!failing) {
      std::fprintf(stderr, "velto-dev serve: accepting a connection failed (%s); trying again\n", ec.message().c_str());
      app_log("WARN", "app", "serve：接受连接失败（" + ec.message() + "），稍后重试");
    }
    failing = true;
    pause.expires_after(kAcceptRetry);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

int serve(Args args) {
  std::optional<std::uint16_t> port;
  std::string token;
  std::optional<std::filesystem::path> ui_dir;
  bool background = false;
  if (auto res = platform::resource_dir()) ui_dir = *res / "ui";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--background") {
      background = true;
    } else if (i + 1 >= args.size()) {
      return usage_error(kUsage);
    } else if (args[i] == "--port") {
      if (auto v = parse_unsigned(args[++i], 65535)) port = std::uint16_t(*v);
    } else if (args[i] == "--token") {
      token = args[++i];
    } else if (args[i] == "--ui") {
      ui_dir = args[++i];
    } else {
      return usage_error(kUsage);
    }
  }
  if (!port) return usage_error(kUsage);
  if (token.size() < kMinTokenLength || token.find_first_of(" ;,\t\r\n") != std::string::npos) {
    std::fprintf(stderr, "velto-dev serve: the token must be a random text of at least %zu characters\n",
                 kMinTokenLength);
    return 2;
  }
  if (!ui_dir) {
    std::fputs("velto-dev serve: no page folder found; pass --ui DIR\n", stderr);
    return 2;
  }

  EventHub events;
  platform::HeadlessHost host([&events](std::string_view event, const json& payload) {
    events.broadcast(platform::event_json_text(event, payload));
  });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());  // as the client's start-up does

  tcp::acceptor acceptor(runtime_executor());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), *port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "velto-dev serve: cannot listen on 127.0.0.1:%u: %s\n", unsigned(*port), ec.message().c_str());
    return 1;
  }
  Server srv{app, &host, &events, token, *ui_dir, acceptor.local_endpoint().port()};
  spawn_task("serve accept", accept_loop(srv, acceptor));
  if (background) {
    spawn_task("startup_restore_task", startup_restore_task(*app));
    spawn_task("proxy_watch_task", proxy_watch_task(*app));
    spawn_task("net_watch_task", net_watch_task(*app));
    spawn_task("start_lan_tunnels", start_lan_tunnels());
  }

  asio::signal_set signals(runtime_executor(), SIGINT, SIGTERM);
  signals.async_wait([&host](boost::system::error_code, int) { host.stop(); });
  std::printf("{\"listening\":\"http://127.0.0.1:%u/\"}\n", unsigned(srv.port));
  std::fflush(stdout);
  host.run();
  // As the client's exit: the tasks end first, so that none is cut off halfway
  // through writing a file (a diagnostics queue's temporary copy was left behind).
  end_spawned_tasks(std::chrono::seconds(10));
  restore_system_proxy();
  block_on(end_proxy_core(*app));
  block_on(stop_all_cores(app->state.cores));
  set_log_sink(nullptr);
  std::fflush(nullptr);
  std::_Exit(0);
}

DevRegistrar reg{{"serve", std::string(kUsage), serve}};

}  // namespace
}  // namespace velto::dev
