// velto-dev subcommands of the proxy core: the configuration a core description gives, and a
// core started from the bundle and driven through its controller, for tests and
// for looking at a core by hand.
//
// A spec file is a JSON object with the fields of CoreSpec; its airport "nodes" are
// in the service's form (id, name, region, outbound, dns).
#include "dev_core.hpp"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "network/hostcore/config.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/pieces.hpp"
#include "platform/ui_assets.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

using nlohmann::json;

void print_line(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns 1 so that a command can hand the failure straight back as its exit status. The precision
// in the format is needed because a string_view need not end in a null byte.
int print_error(std::string_view text) {
  std::fprintf(stderr, "velto-dev: %.*s\n", int(text.size()), text.data());
  return 1;
}

// Reads the description's members; a member of the wrong type is an error naming it.
class SpecReader {
 public:
  explicit SpecReader(const json& obj) : obj_(obj) {}

  // An absent or null member leaves `out` as it was, so the default of the target struct stands. A
  // wrong type is only noted in `problems_` and reading goes on, which lets one error name all the
  // bad members.
  void text(const char* key, std::string& out) {
    if (auto v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        bad(key);
    }
  }
  void port(const char* key, std::uint16_t& out) {
    if (auto v = member(key)) {
      // The 65535 bound keeps the cast below from wrapping: 70000 is reported as a bad member
      // instead of turning into port 4464.
      if (auto p = json_unsigned(*v, 65535))
        out = std::uint16_t(*p);
      else
        bad(key);
    }
  }
  void flag(const char* key, bool& out) {
    if (auto v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        bad(key);
    }
  }
  // Null comes back both for an absent member and for one of the wrong type. The caller skips its
  // block either way, but the second case is recorded and fails the whole description at the end.
  const json* object(const char* key) {
    auto v = member(key);
    if (v && !v->is_object()) {
      bad(key);
      return nullptr;
    }
    return v;
  }
  // An explicit null counts as absent. The pointer refers into the document, so it is good only
  // while that document lives.
  const json* member(const char* key) {
    auto it = obj_.find(key);
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void bad(const char* key) { problems_ += std::string(problems_.empty() ? "" : ", ") + key; }
  const std::string& problems() const { return problems_; }
  // Appends the inner reader's list as if it were one key, without the parent's name: "uuid"
  // outside and "username, port" inside give "uuid, username, port".
  void merge(const SpecReader& inner) {
    if (!inner.problems_.empty()) bad(inner.problems_.c_str());
  }

 private:
  // Held by reference, so the JSON object must outlive its reader.
  const json& obj_;
  std::string problems_;
};

}  // namespace

Result<CoreSpec> core_spec_from_json(const json& doc, const std::string& where) {
  if (!doc.is_object()) return fail(where + "：不是 JSON 对象");
  CoreSpec spec;
  SpecReader r(doc);
  r.text("password", spec.password);
  r.text("uuid", spec.uuid);
  r.text("flow", spec.flow);
  r.text("server_name", spec.server_name);
  r.text("public_key", spec.public_key);
  r.text("short_id", spec.short_id);
  r.text("fingerprint", spec.fingerprint);
  r.port("port", spec.port);
  r.port("entry_port", spec.entry_port);
  r.flag("legacy_aead", spec.legacy_aead);
  // Presence alone turns the part on: an empty object still sets `spec.relay`, with the defaults
  // of CoreRelay. The "alt" and "airport" blocks work the same way.
  if (const json* relay = r.object("relay")) {
    SpecReader rr(*relay);
    CoreRelay out;
    rr.text("username", out.username);
    rr.port("port", out.port);
    rr.text("password", out.password);
    r.merge(rr);
    spec.relay = out;
  }
  if (const json* alt = r.object("alt")) {
    SpecReader ar(*alt);
    CoreAlt out;
    ar.port("port", out.port);
    ar.text("key", out.key);
    r.merge(ar);
    spec.alt = out;
  }
  if (const json* air = r.object("airport")) {
    SpecReader ar(*air);
    CoreAirport out;
    ar.text("gateway_host", out.gateway_host);
    ar.port("gateway_port", out.gateway_port);
    std::string iface;
    // Assigned only when the member is there, so that an unset interface stays distinct from one
    // given as empty text.
    if (ar.member("bind_interface")) {
      ar.text("bind_interface", iface);
      out.bind_interface = iface;
    }
    if (const json* alt_server = ar.object("alt_server")) {
      SpecReader sr(*alt_server);
      CoreAltServer s;
      sr.text("host", s.host);
      sr.port("port", s.port);
      sr.text("password", s.password);
      ar.merge(sr);
      out.alt_server = s;
    }
    // The list is wrapped in an object again because parse_airport_nodes takes the service's form.
    // This reader does not check its type, so a bad "nodes" never shows up in the list of
    // problems.
    if (const json* nodes = ar.member("nodes"))
      out.nodes = core_nodes_from(parse_airport_nodes(json{{"nodes", *nodes}}));
    r.merge(ar);
    spec.airport = std::move(out);
  }
  // Checked last, once the nested readers have merged their problems; a partly filled spec never
  // leaves this function.
  if (!r.problems().empty()) return fail(where + "：这些字段的类型不对：" + r.problems());
  return spec;
}

namespace {

Result<CoreSpec> read_spec(const fs::path& file) {
  auto text = read_file(file, kOwnFileMaxBytes, Links::Follow);
  if (!text) return fail(std::move(text.error()).wrap("读不了 " + file.string()));
  auto doc = parse_json_unique_keys(*text);
  if (!doc) return fail(std::move(doc.error()).wrap(file.string()));
  return core_spec_from_json(*doc, file.string());
}

std::optional<CoreController> parse_controller(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon separates, so the secret may hold more of them: "9090:a:b" gives port
  // 9090 and the secret "a:b".
  auto port = parse_unsigned(text.substr(0, colon), 65535);
  if (!port) return std::nullopt;
  return CoreController{std::uint16_t(*port), std::string(text.substr(colon + 1))};
}

constexpr std::string_view kConfigUsage = "core-config CORE.json [--controller PORT:SECRET]";
constexpr std::string_view kCoreUsage = "core start CORE.json [--secret S]";

int core_config_cmd(Args a) {
  constexpr std::string_view usage = kConfigUsage;
  std::optional<fs::path> file;
  CoreController ctl;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--controller" && i + 1 < a.size()) {
      auto c = parse_controller(a[++i]);
      if (!c) return usage_error(usage);
      ctl = *c;
    } else if (!file) {
      file = a[i];
    } else {
      return usage_error(usage);
    }
  }
  // Without --controller the configuration is built from a default CoreController. This command
  // only prints the text and starts no core.
  if (!file) return usage_error(usage);
  auto spec = read_spec(*file);
  if (!spec) return print_error(spec.error().full_text());
  print_line(core_config_text(build_core_config(*spec, ctl)));
  return 0;
}

// --- core start ---

Result<std::uint16_t> free_loopback_port() {
  // The listener closes when this function returns, which leaves the port free for the core to
  // bind.
  auto listener = bind_any_loopback_port();
  if (!listener) return fail(std::move(listener.error()));
  return listener->local_endpoint().port();
}

json skew_json() {
  auto locked = lock_core_log();
  return locked.skew ? json(locked.skew->diff) : json(nullptr);
}

// Both parameters are borrowed across suspensions, and `words` points into `line`. The caller must
// await this task while they live, as drive_core does. Each line that is not blank gets one line
// of output, so a driving script can pair them up.
Task<void> answer(const CoreController& ctl, std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) co_return;
  std::string_view cmd = words[0];
  if (cmd == "pick" && words.size() == 2) {
    auto ok = co_await core_select_node(ctl, std::string(words[1]));
    print_line(ok ? "ok" : "error: " + ok.error().full_text());
  } else if (cmd == "delay" && words.size() == 3) {
    auto ms = co_await core_delay(ctl, std::string(words[1]), std::string(words[2]));
    // A failed measurement is an ordinary answer here, printed as null without the error text.
    print_line(ms ? std::to_string(*ms) : "null");
  } else if (cmd == "get" && words.size() == 2) {
    auto body = co_await controller_get(ctl, std::string(words[1]));
    print_line(body ? body->dump() : "error: " + body.error().full_text());
  } else if (cmd == "skew" && words.size() == 1) {
    print_line(skew_json().dump());
  } else {
    print_line("error: unknown command " + std::string(line));
  }
}

// Serves commands from standard input until "stop" or its end; the core is
// killed when `core` goes.
Task<int> drive_core(Child core, CoreController ctl) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The stream closes its descriptor when it goes, so it gets a duplicate and standard input
  // itself stays open.
  in.assign(::dup(STDIN_FILENO), ec);
  if (ec) co_return 0;
  asio::streambuf buf;
  for (;;) {
    // The read may pull in several lines at once. `n` ends just after the first newline, and
    // consuming only that much keeps the rest for the next round. End of input arrives as an
    // error, so a command has to end in a newline to be run.
    std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    std::string_view cmd = trim_space(line);
    if (cmd == "stop") co_return 0;
    co_await answer(ctl, cmd);
  }
}

Task<int> start_and_drive(CoreSpec spec, std::optional<std::string> secret) {
  auto core = co_await find_builtin_core(platform::resource_dir());
  if (!core) co_return print_error("没有可用的内置内核");
  // Port 0 asks for a free one. Both ports must be settled before build_core_config, since they go
  // into the configuration.
  if (spec.port == 0) {
    auto port = free_loopback_port();
    if (!port) co_return print_error(port.error().full_text());
    spec.port = *port;
  }
  auto controller_port = free_loopback_port();
  if (!controller_port) co_return print_error(controller_port.error().full_text());
  CoreController ctl{*controller_port, secret.value_or(random_hex_secret())};
  auto child = co_await start_core(*core, ctl, build_core_config(spec, ctl));
  if (!child) co_return print_error(child.error().full_text());
  // Printed only once start_core has succeeded, so a script can wait for this line and learn the
  // chosen ports. The secret is not in it; a caller that wants to talk to the controller itself
  // passes --secret.
  print_line(nlohmann::ordered_json{{"port", spec.port}, {"controller", ctl.port}}.dump());
  co_return co_await drive_core(std::move(*child), std::move(ctl));
}

int core_cmd(Args a) {
  constexpr std::string_view usage = kCoreUsage;
  if (a.size() < 2 || a[0] != "start") return usage_error(usage);
  std::optional<std::string> secret;
  // The description file has a fixed place, so options are looked for only after it.
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--secret" && i + 1 < a.size())
      secret = a[++i];
    else
      return usage_error(usage);
  }
  auto spec = read_spec(a[1]);
  if (!spec) return print_error(spec.error().full_text());
  // Log entries go to standard error, which keeps standard output to the port line and the
  // answers.
  rotate_log_file();
  set_log_sink(
      [](const LogEntry& e) { std::fprintf(stderr, "%s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str()); });
  return block_on(start_and_drive(std::move(*spec), std::move(secret)));
}

DevRegistrar reg_config{{"core-config", std::string(kConfigUsage), core_config_cmd}};
DevRegistrar reg_core{{"core", std::string(kCoreUsage), core_cmd}};

}  // namespace
}  // namespace velto::dev
