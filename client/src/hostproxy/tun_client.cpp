/*
 * Runs a core as administrator through an elevated helper process that is reached over a loopback
 * socket. launch_tun_helper opens the listener, elevates the helper and accepts it once both sides
 * have proved the token; wait_tun_core then sends a configuration and polls the controller until
 * the core answers. After the handshake the writer task drains TunOutbox and the reader task fills
 * TunShared, and the other functions work only through those two objects. Bytes read past the
 * hello must go on to the reader, or early helper lines would be lost.
 */
#include "hostproxy/tun_client.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include "hostproxy/config.hpp"
#include "hostproxy/tun.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/netprobe.hpp"
#include "network/netwatch.hpp"
#include "platform/elevate.hpp"
#include "platform/ui_assets.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/random.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// Starts only when the elevation call has returned, so time spent at the password prompt does not
// count. It covers the whole accept loop, refused connections included.
constexpr Duration kAcceptBudget = 120s;
// Limits the whole hello line, not each read. Connections are taken one at a time, so it also
// limits how long a silent peer holds up the accept loop.
constexpr Duration kHelloBudget = 5s;
constexpr Duration kCoreBudget = 15s;
constexpr Duration kProbePause = 200ms;
constexpr std::size_t kReadChunk = 8 * 1024;
// The helper's lines are log lines and short texts; a longer one ends the reader.
constexpr std::size_t kMaxLine = std::size_t(1) << 20;

void log_proxy(std::string_view level, std::string_view msg) { app_log(level, "proxy", msg); }

Error helper_gone() { return code_error("HP_TUN_GONE", "全局模式的管理员进程已经退出"); }

// Lines of one connection, the line end and a carriage return before it removed.
class SocketLines {
 public:
  // `buffered` holds bytes an earlier SocketLines already took from the socket; they come before
  // anything still to be read.
  SocketLines(std::shared_ptr<tcp::socket> sock, std::string buffered)
      : sock_(std::move(sock)), buf_(std::move(buffered)) {}

  // The next line; none at the end of input, on a read error or an overlong line.
  Task<std::optional<std::string>> next() {
    for (;;) {
      // The buffer is searched before the socket is read, so a chunk holding "a\r\nb\n" gives "a"
      // and then "b" without a second read.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        co_return line;
      }
      // Reached only when no line end is buffered. The test comes before each read, so the buffer
      // can grow to at most kMaxLine plus one chunk.
      if (buf_.size() > kMaxLine) co_return std::nullopt;
      char chunk[kReadChunk];
      boost::system::error_code ec;
      auto n = co_await sock_->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // An unfinished last line is dropped here, not returned.
      if (ec || n == 0) co_return std::nullopt;
      buf_.append(chunk, n);
    }
  }
  std::string rest() { return std::exchange(buf_, {}); }

 private:
  std::shared_ptr<tcp::socket> sock_;
  std::string buf_;
};

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the texts differ, so a wrong proof gives no hint of how
// much of it matched.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Accepted {
  std::shared_ptr<tcp::socket> sock;
  std::string buffered;
};

// Reads the hello within kHelloBudget and checks the helper's proof; on success
// answers with the client's proof.
Task<bool> helper_proves(std::shared_ptr<tcp::socket> sock, SocketLines& lines, const std::string& token) {
  auto line = co_await with_timeout(lines.next(), kHelloBudget);
  // Two layers can be empty: the outer one when the time limit passed, the inner one when the
  // connection gave no line. The comparison with utf8_lossy refuses text that is not valid UTF-8.
  if (!line || !*line || utf8_lossy(**line) != **line) co_return false;
  auto msg = parse_json_lenient(**line);
  if (!msg.is_object()) co_return false;
  auto nonce = msg.find("hello");
  auto proof = msg.find("proof");
  if (nonce == msg.end() || !nonce->is_string() || proof == msg.end() || !proof->is_string()) co_return false;
  const auto& n = nonce->get_ref<const std::string&>();
  if (!is_tun_token(n)) co_return false;
  // The side text is part of the digest, so the two proofs for one nonce differ and a helper's
  // proof cannot simply be sent back as the client's.
  if (!same_text(proof->get_ref<const std::string&>(), tun_link_proof(token, kTunHelperSide, n))) co_return false;
  const std::string answer = json{{"proof", tun_link_proof(token, kTunClientSide, n)}}.dump() + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Accepts connections until one from a loopback address proves the token.
Task<Result<Accepted>> accept_tun_helper(tcp::acceptor& listener, std::string token) {
  for (;;) {
    // Each try needs its own socket. A refused one closes when it and the SocketLines sharing it
    // go out of scope at the end of the round.
    auto sock = std::make_shared<tcp::socket>(listener.get_executor());
    boost::system::error_code ec;
    co_await listener.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
    // A listener error ends the wait, whereas a problem with one peer, below, only skips that
    // peer.
    if (ec) co_return fail(Error::io(std::error_code(ec)));
    auto peer = sock->remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) continue;
    SocketLines lines(sock, {});
    // rest() hands over whatever arrived in the same read as the hello.
    if (co_await helper_proves(sock, lines, token)) co_return Accepted{sock, lines.rest()};
  }
}

// Ends when the queue is closed and empty, when a write fails, or after the stop message. In each
// case the outbox is closed at the end, so later pushes return false and wait_tun_core reports the
// helper as gone.
Task<void> tun_helper_writer(std::shared_ptr<tcp::socket> sock, std::shared_ptr<TunOutbox> outbox) {
  while (auto item = co_await outbox->next()) {
    // The line feed marks the end of a message. The JSON texts are dumped without indentation, and
    // line feeds inside strings are escaped, so one message stays one line.
    const std::string line = item->text + "\n";
    boost::system::error_code ec;
    co_await asio::async_write(*sock, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    // Only the stop message itself ends the writer, not a text that contains "stop".
    if (ec || item->stop) break;
  }
  boost::system::error_code ignored;
  // Only the sending half is shut down; the reader can still receive lines until the helper closes
  // its side.
  sock->shutdown(tcp::socket::shutdown_send, ignored);
  outbox->close();
}

Task<void> tun_helper_reader(std::shared_ptr<tcp::socket> sock, std::string buffered,
                             std::shared_ptr<TunShared> shared) {
  SocketLines lines(sock, std::move(buffered));
  while (auto line = co_await lines.next()) {
    // Invalid UTF-8 ends the reader, while a valid line that is not a JSON object is only skipped.
    if (utf8_lossy(*line) != *line) break;
    auto msg = parse_json_lenient(*line);
    if (!msg.is_object()) continue;
    if (auto log = msg.find("log"); log != msg.end() && log->is_string()) {
      log_proxy("WARN", clean_core_line(log->get_ref<const std::string&>()));
    } else if (auto exit = msg.find("exit"); exit != msg.end() && exit->is_string()) {
      const auto& text = exit->get_ref<const std::string&>();
      log_proxy("WARN", "全局模式的内核退出了：" + clean_core_line(text));
      // A newer exit text replaces one not yet taken. The raw text is stored; wait_tun_core cleans
      // it for its message.
      std::lock_guard lk(shared->mu);
      shared->exit = text;
    }
  }
  {
    std::lock_guard lk(shared->mu);
    // Never set back to false, so a handle whose connection has ended stays dead for good.
    shared->gone = true;
  }
  log_proxy("INFO", "全局模式的管理员进程已退出");
}

// Needs a handle that has not been stopped, since outbox and shared are used without a null check.
// It can run again on the same helper, once for each configuration.
Task<Status> wait_tun_core(TunHelper& helper, CoreController ctl, const nlohmann::json& config) {
  {
    std::lock_guard lk(helper.shared->mu);
    // Drops the exit text of an earlier core, which would otherwise count as a failure of this
    // start. This must come before the push, or a quick exit of the new core could be wiped out.
    helper.shared->exit.reset();
  }
  // With the replace handler, invalid UTF-8 in the configuration becomes a replacement character
  // instead of making dump throw.
  if (!helper.outbox->push(json{{"cfg", config}}.dump(-1, ' ', false, json::error_handler_t::replace)))
    co_return fail(helper_gone());
  const Instant start = project_now();
  for (;;) {
    if (project_now() - start >= kCoreBudget)
      co_return fail(page_text("be.proxy.tun_core_late", "内核 {n} 秒内没有起来",
                               {{"n", std::chrono::duration_cast<std::chrono::seconds>(kCoreBudget).count()}}));
    // Checked before the helper's state, so that when both the core and the helper have ended the
    // core's own text is reported and not the general message.
    if (auto text = take_tun_exit(helper))
      co_return fail(page_text("be.proxy.tun_core_exited", "内核退出了：{lines}", {{"lines", clean_core_line(*text)}}));
    if (!tun_helper_alive(helper)) co_return fail(helper_gone());
    // Success needs both layers: the request finished within the limit, and the controller
    // answered it without an error.
    if (auto probe = co_await with_timeout(controller_get(ctl, "/version"), kCoreBudget); probe && *probe)
      co_return Status{};
    co_await sleep_for(kProbePause);
  }
}

// The one-time token, in a file of the client's data folder that only this user
// reads; the helper removes it. Its path, or the failure.
Result<fs::path> write_token_file(std::uint16_t port, const std::string& token) {
  // The port belongs to a listener that is still open, so two launches running at the same time
  // get different file names.
  fs::path file = data_dir() / ("helper-" + std::to_string(port) + ".token");
  auto fd = create_fresh(file, O_WRONLY, 0600);
  if (!fd) return fail(std::move(fd.error()));
  // 32 characters and one line feed, the longest form take_tun_token_file accepts.
  if (auto ok = write_all(fd->get(), token + "\n"); !ok) return fail(std::move(ok.error()));
  return file;
}

Status elevate_tun_helper(const fs::path& exe, std::uint16_t port, const fs::path& token_file, const fs::path& core) {
  // The paths are quoted because a shell splits this line; the port is plain digits. The final &
  // lets the shell return while the helper runs on, and the redirections keep the helper from
  // holding the shell's output open.
  const std::string line = shell_single_quote(exe.string()) + " --tun-helper " + std::to_string(port) + " " +
                           shell_single_quote(token_file.string()) + " " + shell_single_quote(core.string()) +
                           " >/dev/null 2>&1 &";
  auto run = platform::run_as_administrator(line);
  switch (run.outcome) {
    case platform::ElevatedRun::Outcome::Done:
      // Done says only that the shell ran the line. Whether the helper works shows when it
      // connects.
      return Status{};
    case platform::ElevatedRun::Outcome::Denied:
      return fail(code_error("HP_TUN_DENIED", "你取消了输入密码"));
    case platform::ElevatedRun::Outcome::Failed:
      break;
  }
  return fail(page_text("be.proxy.tun_elevate_failed", "申请管理员权限失败：{why}", {{"why", run.detail}}));
}

// Elevates a new helper and accepts it; the helper with its tasks running.
Task<Result<TunHelper>> launch_tun_helper(const fs::path& core) {
  // Off the ports set aside: the core's two ports were picked just before, and the
  // helper starts that core only after it has connected here.
  auto bound = listen_on_free_port();
  if (!bound) co_return fail(std::move(bound.error()));
  tcp::acceptor listener = std::move(*bound);
  boost::system::error_code ec;
  // The listener exists before the elevation, so the helper can connect as soon as it runs. Its
  // port goes into both the file name and the command line.
  const std::uint16_t port = listener.local_endpoint(ec).port();
  if (ec) co_return fail(net_error(ec));
  auto exe = platform::executable_path();
  if (!exe) co_return fail(page_text("be.proxy.no_client_path", "找不到客户端程序的路径"));
  const std::string token = random_hex_secret();
  // The lambdas here capture locals by reference, which holds because on_blocking does not resume
  // this coroutine before they have returned.
  auto token_file = co_await on_blocking([&] { return write_token_file(port, token); });
  if (!token_file) co_return fail(std::move(token_file.error()));
  auto elevated = co_await on_blocking([&] { return elevate_tun_helper(*exe, port, *token_file, core); });
  std::optional<Result<Accepted>> accepted;
  // An empty optional means the time limit passed, and a failed Result inside it means a listener
  // error. It also stays empty when the elevation failed, so that case has to be tested first
  // below.
  if (elevated) accepted = co_await with_timeout(accept_tun_helper(listener, token), kAcceptBudget);
  listener.close(ec);
  // A helper that never ran leaves its token behind.
  co_await on_blocking([&] {
    // Normally the helper has already removed the file, so a failure here is ignored. The removal
    // stands before the returns so that each outcome passes through it.
    std::error_code ignored;
    fs::remove(*token_file, ignored);
  });
  if (!elevated) co_return fail(std::move(elevated.error()));
  if (!accepted) co_return fail(code_error("HP_TUN_TIMEOUT", "没等到管理员权限的确认"));
  if (!*accepted) co_return fail(std::move(accepted->error()));

  auto shared = std::make_shared<TunShared>();
  auto outbox = std::make_shared<TunOutbox>();
  auto sock = (*accepted)->sock;
  // Reader and writer use one socket, and asio does not allow a socket to be used from two threads
  // at once. The strand keeps the two tasks from running at the same moment.
  auto strand = asio::make_strand(sock->get_executor());
  asio::co_spawn(strand, tun_helper_writer(sock, outbox),
                 [](std::exception_ptr ep) { report_task_end("tun_helper_writer", ep); });
  // Each task holds its own reference to the socket, which therefore stays open until both have
  // ended, whatever happens to the handle.
  asio::co_spawn(strand, tun_helper_reader(sock, std::move((*accepted)->buffered), shared),
                 [](std::exception_ptr ep) { report_task_end("tun_helper_reader", ep); });
  co_return TunHelper(std::move(outbox), std::move(shared));
}

}  // namespace

bool TunOutbox::push(std::string text, bool stop) {
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock that adds the item, so nothing can enter the queue after close().
    if (closed_) return false;
    items_.push_back({std::move(text), stop});
  }
  wake_.notify();
  return true;
}

void TunOutbox::close() {
  {
    std::lock_guard lk(mu_);
    // Items already queued stay and are still handed out, which lets send_tun_stop close the queue
    // right after its last push.
    closed_ = true;
  }
  wake_.notify();
}

Task<std::optional<TunOutbox::Item>> TunOutbox::next() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Looked at before closed_, so a closed queue is emptied first. The loop looks again after
      // each wake, since a wake alone does not promise an item.
      if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
    // Waits with the lock released, because push and close need it to make the change that ends
    // the wait.
    co_await wake_.wait();
  }
}

TunHelper::TunHelper(std::shared_ptr<TunOutbox> o, std::shared_ptr<TunShared> s)
    : outbox(std::move(o)), shared(std::move(s)) {}

TunHelper& TunHelper::operator=(TunHelper&& other) noexcept {
  // Without this test, assigning a handle to itself would stop its own helper.
  if (this != &other) {
    send_tun_stop(*this);
    outbox = std::move(other.outbox);
    shared = std::move(other.shared);
  }
  return *this;
}

// A handle that was moved from holds null pointers and sends nothing, so only the last owner stops
// the helper.
TunHelper::~TunHelper() { send_tun_stop(*this); }

bool tun_helper_alive(const TunHelper& helper) {
  // A stopped or moved-from handle counts as not alive.
  if (!helper.shared) return false;
  std::lock_guard lk(helper.shared->mu);
  return !helper.shared->gone;
}

std::optional<std::string> take_tun_exit(TunHelper& helper) {
  if (!helper.shared) return std::nullopt;
  std::lock_guard lk(helper.shared->mu);
  // Takes the text out, so one exit is reported once.
  return std::exchange(helper.shared->exit, std::nullopt);
}

void send_tun_stop(TunHelper& helper) {
  if (helper.outbox) {
    // The writer has its own reference to the outbox, so the message is still delivered after this
    // handle lets go. If the queue is already closed the push is refused, and nothing more is
    // needed.
    helper.outbox->push(json{{"stop", true}}.dump(), true);
    helper.outbox->close();
  }
  helper.outbox.reset();
  helper.shared.reset();
}

// For example, it's becomes 'it'\''s': the quoted text is closed, an escaped quote is added, and
// the quoting starts again.
std::string shell_single_quote(std::string_view text) { return "'" + replace_char(text, '\'', "'\\''") + "'"; }

std::vector<std::string> tun_direct_process_names() {
  std::vector<std::string> names;
  if (auto exe = platform::executable_path(); exe && !exe->filename().empty()) names.push_back(exe->filename());
  for (const char* name :
       {"velto-core", "CorvHeadless", "CorvaneVM", "CorvSVC", "Corvane", "CorvNetDHCP", "CorvNetNAT"}) {
    if (names.empty() || names.back() != name) names.emplace_back(name);
  }
  return names;
}

Task<std::optional<std::string>> default_route_interface(std::string address) {
  auto name = co_await tun_route_interface(std::move(address));
  // A name must have something after "utun". Any other interface, such as en0, gives none, meaning
  // no tunnel carries the route.
  if (!name || name->size() <= 4 || !name->starts_with("utun")) co_return std::nullopt;
  co_return name;
}

std::vector<std::string> vm_gateway_domains() {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    auto up = parse_host_port_tag(text);
    if (!up) return;
    // Lower case and no final dots, so that "GW.Example." and "gw.example" count as one name.
    std::string host = ascii_lower(trim_space(up->host));
    while (host.ends_with('.')) host.pop_back();
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    // No error from make_address means the host is a literal address, which is left out. The empty
    // host needs its own test because it fails to parse just as a name does.
    if (host.empty() || !ec || std::find(out.begin(), out.end(), host) != out.end()) return;
    out.push_back(std::move(host));
  };
  for (const auto& vm : load_state().vms) {
    for (const auto& t : vm.fwd_upstreams) add(t);
    for (const auto& t : vm.alt_upstreams) add(t);
    add(vm.relay_upstream);
  }
  return out;
}

Task<std::optional<std::string>> tun_route_taken() {
  auto resolver = public_resolver_address();
  if (resolver.empty()) co_return std::nullopt;
  co_return co_await default_route_interface(std::move(resolver));
}

Task<Result<TunHelper>> start_tun_core(TunStart start, std::optional<TunHelper> reuse) {
  auto domains = co_await on_blocking([] { return vm_gateway_domains(); });
  const auto names = tun_direct_process_names();
  // A copy, so that the second try below can start again from the document without the TUN
  // additions.
  nlohmann::json config = start.config;
  add_tun_mode_config(config, names, domains, start.settings, true);

  std::optional<TunHelper> helper = std::move(reuse);
  if (!helper) {
    auto made = co_await launch_tun_helper(start.core);
    if (!made) co_return fail(std::move(made.error()));
    helper.emplace(std::move(*made));
  }
  auto ready = co_await wait_tun_core(*helper, start.controller, config);
  // The start is tried once more without IPv6 when the failure text mentions an "fdfe:" address.
  // The same helper is used, so the user is not asked for the password again.
  if (!ready && ready.error().full_text().find("fdfe:") != std::string::npos) {
    log_proxy("INFO", "这台电脑不支持给 TUN 配 IPv6 地址，只用 IPv4");
    nlohmann::json v4 = start.config;
    add_tun_mode_config(v4, names, domains, start.settings, false);
    ready = co_await wait_tun_core(*helper, start.controller, v4);
  }
  if (!ready) co_return fail(std::move(ready.error()));  // the helper is stopped as it is released
  // Leaves an empty handle in the optional, so its destructor does not stop the helper being
  // returned.
  co_return std::move(*helper);
}

}  // namespace velto
