// velto-dev subcommands of the VM network path: outbound connects, the Mac's local
// proxies, entrance forwarders and the host network probe, for tests and for
// looking at a live machine.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "dev_command.hpp"
#include "network/forward.hpp"
#include "network/localproxy.hpp"
#include "network/netprobe.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

using nlohmann::ordered_json;

// Flushes after each line because standard output is block-buffered on a pipe: without it, a test
// waiting for the forwarder's port or a status answer would see nothing until the buffer filled or
// the program ended.
void print_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Log entries also go to standard error, so that a person watching sees them.
void echo_log_to_stderr() {
  set_log_sink(
      [](const LogEntry& e) { std::fprintf(stderr, "%s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str()); });
}

// All or nothing: one piece that does not parse discards the whole list, and a list without
// entries is refused too, so a caller that gets a value has at least one upstream. The order of
// the text is kept.
std::optional<std::vector<Upstream>> parse_upstream_list(std::string_view text) {
  std::vector<Upstream> out;
  for (auto piece : split_words(text, ",")) {
    auto u = parse_host_port_tag(piece);
    if (!u) return std::nullopt;
    out.push_back(*u);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Unlike parse_upstream_list, a text that yields no pieces gives an empty list, not nullopt.
// run_proxy_handshake then hands over that empty list and does not look the ports up.
std::optional<std::vector<std::uint16_t>> parse_port_list(std::string_view text) {
  std::vector<std::uint16_t> out;
  for (auto piece : split_words(text, ",")) {
    auto p = parse_port_text(piece);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

// --- connect ---

Task<void> trace_route_facts(const Upstream& up) {
  auto idx = co_await physical_if_index();
  auto name = co_await physical_if_name();
  // The index decides whether there is an interface at all; a missing name only shows as "?". The
  // temporary string behind c_str() lives until the fprintf call has ended.
  std::fprintf(stderr, "physical interface: %s\n",
               idx ? (name.value_or("?") + " (index " + std::to_string(*idx) + ")").c_str() : "none");
  auto tun = co_await tun_route_interface(up.host);
  std::fprintf(stderr, "tunnel route: %s\n", tun ? tun->c_str() : "none");
}

Task<int> connect_and_report(Upstream up, std::uint16_t own_port, ConnectTrace sink, bool kind_only) {
  // Built only for its connect_budget, so this command gives up after the same time as a forwarder
  // with default settings.
  ForwarderConfig defaults;
  const Instant start = project_now();
  auto r = co_await timeout_connect(defaults.connect_budget, connect_direct(up, own_port, sink));
  // Measured before the peer lookup and the printing, and reported for failed attempts as well.
  const auto ms = whole_ms(project_now() - start);
  if (r) {
    boost::system::error_code ec;
    auto peer = r->stream.remote_endpoint(ec);
    if (kind_only) {
      print_line("ok");
    } else {
      print_line(ordered_json{
          {"ok", true},
          {"path", connect_path_name(r->path)},
          {"peer", peer.address().to_string() + ":" + std::to_string(peer.port())},
          {"ms", ms}}.dump());
    }
    co_return 0;
  }
  // The kind is the whole output with --kind and one field of the JSON without it, so both forms
  // name a failure alike.
  const std::string kind(io_error_kind(r.error()));
  if (kind_only) {
    print_line(kind);
  } else {
    print_line(ordered_json{{"ok", false}, {"error", r.error().full_text()}, {"kind", kind}, {"ms", ms}}.dump());
  }
  co_return 1;
}

int run_connect(Args a) {
  static const char* usage = "connect HOST:PORT[@IP] [--trace] [--kind] [--own-port P]";
  std::optional<Upstream> up;
  bool trace = false, kind_only = false;
  std::uint16_t own_port = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--trace") {
      trace = true;
    } else if (a[i] == "--kind") {
      kind_only = true;
    } else if (a[i] == "--own-port" && i + 1 < a.size()) {
      auto p = parse_port_text(a[++i]);
      if (!p) return usage_error(usage);
      own_port = *p;
    } else if (!up) {
      up = parse_host_port_tag(a[i]);
      if (!up) return usage_error(usage);
    } else {
      return usage_error(usage);
    }
  }
  if (!up) return usage_error(usage);
  // Stays empty without --trace and is passed on that way.
  ConnectTrace sink;
  if (trace) {
    echo_log_to_stderr();
    // A string_view need not end in a NUL byte, so the length is passed explicitly.
    sink = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    // Runs to its end before the connect starts, so the route facts stand above the trace lines
    // and their lookup time is not part of "ms".
    block_on(trace_route_facts(*up));
  }
  return block_on(connect_and_report(*up, own_port, sink, kind_only));
}

// --- local proxies ---

int run_local_proxy_ports(Args a) {
  if (!a.empty()) return usage_error("local-proxy-ports");
  auto sys = block_on(find_local_proxy());
  auto ports = block_on(local_proxy_ports());
  // "system" is always present and is null when no proxy was found.
  print_line(ordered_json{{"system", sys ? ordered_json(*sys) : ordered_json(nullptr)}, {"ports", ports}}.dump());
  return 0;
}

// Sends `text` and returns what the peer echoes of it.
Task<std::string> send_and_read(tcp::socket& s, std::string text) {
  std::string out;
  auto w = co_await write_all(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!w) co_return out;
  // Reads until as much came back as was sent: proxies end the whole tunnel when
  // one side half-closes, so the echo peer would lose its answer.
  boost::system::error_code ec;
  char buf[4096];
  // Counts bytes and does not compare them: after sending 5 bytes, reads of 3 and then 2 end the
  // loop. A read that brings more than was sent is kept whole, and an empty text reads nothing.
  while (out.size() < text.size()) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Appending before the error check loses nothing and adds nothing wrong, as n is 0 when the
    // read failed.
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

Task<int> handshake_and_report(Upstream target, std::vector<std::uint16_t> ports, std::optional<std::string> send) {
  // The VM start pipeline's limit for its test through the local proxy.
  auto r = co_await timeout_proxy_connect(4s, proxy_handshake(target, ports));
  if (!r) {
    print_line("error: " + r.error().full_text());
    co_return 1;
  }
  print_line("ok");
  if (send) {
    std::string reply = co_await send_and_read(*r, *send);
    // Written raw, without an added newline, so that what follows the "ok" line is exactly the
    // bytes received.
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
  }
  co_return 0;
}

int run_proxy_handshake(Args a) {
  static const char* usage = "proxy-handshake HOST:PORT[@IP] [--ports P,P...] [--send TEXT]";
  std::optional<Upstream> target;
  std::optional<std::vector<std::uint16_t>> ports;
  std::optional<std::string> send;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--ports" && i + 1 < a.size()) {
      ports = parse_port_list(a[++i]);
      if (!ports) return usage_error(usage);
    } else if (a[i] == "--send" && i + 1 < a.size()) {
      send = a[++i];
    } else if (!target) {
      target = parse_host_port_tag(a[i]);
      if (!target) return usage_error(usage);
    } else {
      return usage_error(usage);
    }
  }
  if (!target) return usage_error(usage);
  // Ports given with --ports replace the detected ones; the two are not merged.
  if (!ports) ports = block_on(local_proxy_ports());
  return block_on(handshake_and_report(*target, *ports, send));
}

// --- forwarder ---

Task<ordered_json> forwarder_report(ForwarderRegistry& reg, std::string key) {
  // These four queries finish before reg.mu is taken below. Each is a separate await, so counters
  // may move between them and the report is not one single snapshot.
  auto st = co_await forwarder_status(reg, key);
  auto errors = co_await forwarder_error_counts(reg, key);
  auto paths = co_await forward_path_counts(reg, key);
  bool via_proxy = co_await forwarder_via_proxy(reg, key);
  ordered_json out{{"running", st.running},   {"port", st.port},         {"active", st.active},
                   {"accepted", st.accepted}, {"rejected", st.rejected}, {"failed", st.failed},
                   {"errors", errors},        {"paths", paths},          {"via_proxy", via_proxy}};
  auto lock = co_await reg.mu.lock();
  // Without a slot for the key, "current", "down_reports" and "last_error" are left out of the
  // report.
  if (auto it = reg.slots.find(key); it != reg.slots.end()) {
    const ForwarderEntry& e = *it->second.entry;
    out["current"] = e.current.load();
    out["down_reports"] = e.down_reports.load();
    // Taken while reg.mu is held, so the order is reg.mu first, then last_error_mu. Nothing may be
    // awaited while this guard lives, since a std::mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard lk(it->second.entry->last_error_mu);
    out["last_error"] = e.last_error;
  }
  co_return out;
}

// Serves until SIGTERM or SIGINT, or "stop" on standard input. SIGUSR1 or a
// "status" line prints the counters; "upstreams A,B" replaces the entry list.
Task<int> serve_forwarder(ForwarderRegistry& reg, std::string key, ForwarderConfig config, asio::signal_set& signals) {
  auto ex = co_await asio::this_coro::executor;
  Signal done;
  auto on_signals = [&]() -> Task<void> {
    for (;;) {
      int sig = co_await signals.async_wait(asio::use_awaitable);
      if (sig != SIGUSR1) break;
      print_line((co_await forwarder_report(reg, key)).dump());
    }
    done.set();
  };
  auto on_stdin = [&]() -> Task<void> {
    asio::posix::stream_descriptor in(ex);
    boost::system::error_code ec;
    // The descriptor object closes what it owns, so it gets a duplicate and STDIN_FILENO itself
    // stays open.
    in.assign(::dup(STDIN_FILENO), ec);
    if (ec) co_return;  // a regular file or nothing: no commands
    asio::streambuf buf;
    for (;;) {
      std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
      // End of input only ends the command reader; done is not set, so the forwarder keeps serving
      // until a signal.
      if (ec) co_return;
      // n counts up to and including the newline, while the buffer may already hold later lines.
      // Only n bytes are copied and consumed, so the rest waits for the next round.
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      std::string cmd(trim_space(line));
      if (cmd == "status") {
        print_line((co_await forwarder_report(reg, key)).dump());
      } else if (cmd == "stop") {
        done.set();
        co_return;
      } else if (cmd.starts_with("upstreams ")) {
        // 10 is the length of "upstreams " with its space. Because the line was trimmed,
        // "upstreams" without a list does not match and is reported as an unknown command.
        auto ups = parse_upstream_list(std::string_view(cmd).substr(10));
        if (!ups) {
          print_line("error: bad upstream list");
          // start_forwarder has not been called yet, so a bad list leaves the running forwarder as
          // it was.
          continue;
        }
        auto port = co_await start_forwarder(reg, key, *ups, config, 0);
        print_line(port ? std::to_string(*port) : "error: " + port.error().full_text());
      } else if (!cmd.empty()) {
        print_line("error: unknown command " + cmd);
      }
    }
  };
  spawn_task("dev signals", on_signals());
  spawn_task("dev stdin", on_stdin());
  co_await done.wait();
  // After a "stop" line the signal task is still waiting; this ends its wait.
  signals.cancel();
  // Awaited before returning because reg is a local of run_forwarder and goes away soon after.
  co_await stop_forwarder(reg, key);
  co_return 0;
}

int run_forwarder(Args a) {
  static const char* usage = "forwarder start VM --upstreams HOST:PORT[@IP],... [--port P] [--no-local-proxy]";
  if (a.size() < 2 || a[0] != "start") return usage_error(usage);
  std::string key = a[1];
  std::optional<std::vector<Upstream>> ups;
  std::uint16_t port = 0;
  ForwarderConfig config;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--upstreams" && i + 1 < a.size()) {
      ups = parse_upstream_list(a[++i]);
      if (!ups) return usage_error(usage);
    } else if (a[i] == "--port" && i + 1 < a.size()) {
      auto p = parse_port_text(a[++i]);
      if (!p) return usage_error(usage);
      port = *p;
    } else if (a[i] == "--no-local-proxy") {
      config.no_local_proxy = true;
    } else {
      return usage_error(usage);
    }
  }
  if (!ups) return usage_error(usage);
  // Taken before the port is printed: a SIGUSR1 right after it must not kill us.
  asio::signal_set signals(runtime_executor(), SIGUSR1, SIGTERM, SIGINT);
  rotate_log_file();
  echo_log_to_stderr();
  ForwarderRegistry reg;
  auto bound = block_on(start_forwarder(reg, key, *ups, config, port));
  if (!bound) {
    std::fprintf(stderr, "velto-dev: %s\n", bound.error().full_text().c_str());
    return 1;
  }
  // The first line on standard output, printed once the start has succeeded; log entries go to
  // standard error and do not mix with it.
  print_line(std::to_string(*bound));
  return block_on(serve_forwarder(reg, key, config, signals));
}

// --- host network probe ---

int run_probe(Args a) {
  static const char* usage = "probe [--vpn V] [--target HOST:PORT --sni S] [--tun NAME] [--api-host H]";
  std::string vpn, api_host;
  std::optional<ProbeTarget> target;
  std::optional<std::string> tun;
  std::string sni;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Every option here takes a value, so one check covers them all. The extra ++i at the end of
    // the loop body skips that value.
    if (i + 1 >= a.size()) return usage_error(usage);
    const std::string& value = a[i + 1];
    if (a[i] == "--vpn") {
      vpn = value;
    } else if (a[i] == "--target") {
      auto up = parse_host_port_tag(value);
      // A target with an @IP part is refused; the probe gets host and port only.
      if (!up || !up->ip.empty()) return usage_error(usage);
      target = ProbeTarget{up->host, "", up->port};
    } else if (a[i] == "--sni") {
      sni = value;
    } else if (a[i] == "--tun") {
      tun = value;
    } else if (a[i] == "--api-host") {
      api_host = value;
    } else {
      return usage_error(usage);
    }
    ++i;
  }
  // Done after the loop so that --sni may stand before or after --target. Without a target the
  // name is unused.
  if (target) target->sni = sni;
  auto probe = block_on(probe_host_network(vpn, target, tun, api_host));
  print_line(net_probe_json(probe).dump());
  return 0;
}

// These objects register the commands when they are constructed at program start. Each usage text
// is repeated in its handler, so change both together.
DevRegistrar reg_probe{
    {"probe", "probe [--vpn V] [--target HOST:PORT --sni S] [--tun NAME] [--api-host H]", run_probe}};
DevRegistrar reg_connect{{"connect", "connect HOST:PORT[@IP] [--trace] [--kind] [--own-port P]", run_connect}};
DevRegistrar reg_ports{{"local-proxy-ports", "local-proxy-ports", run_local_proxy_ports}};
DevRegistrar reg_handshake{
    {"proxy-handshake", "proxy-handshake HOST:PORT[@IP] [--ports P,P...] [--send TEXT]", run_proxy_handshake}};
DevRegistrar reg_forwarder{
    {"forwarder", "forwarder start VM --upstreams HOST:PORT[@IP],... [--port P] [--no-local-proxy]", run_forwarder}};

}  // namespace
}  // namespace velto::dev
