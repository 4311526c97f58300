// velto-dev hostexec serve: runs the host-exec SSH server on 127.0.0.1 with a
// fresh pair of link keys, and leaves in the kit folder the files a VM program
// would use (config, identity, known_hosts), so that OpenSSH's ssh, scp, sftp and
// sshfs can talk to it by hand or from tests. Serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "dev_command.hpp"
#include "hostlink/hostexec/link_key.hpp"
#include "hostlink/hostexec/server.hpp"
#include "network/netprobe.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

using asio::ip::tcp;

// The pause before accepting again after a failed accept.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr std::string_view kUsage =
    "hostexec serve --kit DIR [--port P] [--cwd D] [--share D] [--name N]  (the host-exec SSH server on 127.0.0.1)";

// Writes `content` to a new file of mode 0600 (whatever the umask), replacing one there.
Status write_private(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  auto fd = UniqueFd::open(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(std::move(fd.error()));
  if (auto w = write_all(fd->get(), content); !w) return w;
  return fd->close();
}

// A failed accept (descriptors used up, most often) pauses accepting and says so
// once per run of failures, instead of trying again at once for ever. A connection
// takes two descriptors (see serve_host_exec); one for which the second is not left
// is closed and counts as a failed accept.
Task<void> accept_loop(tcp::acceptor& acceptor, HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> cfg) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      UniqueFd socket(sock.release());
      UniqueFd copy(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
      if (copy.valid()) {
        failing = false;
        spawn_task("hostx serve", serve_host_exec(ctx, cfg, std::move(socket), std::move(copy)));
        continue;
      }
      ec.assign(errno, boost::system::system_category());
    }
    if (!failing) app_log("WARN", "hostx", "本机执行：接受连接失败（" + ec.message() + "），稍后重试");
    failing = true;
    pause.expires_after(kAcceptRetry);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

int serve(Args a) {
  if (a.empty() || a[0] != "serve") return usage_error(kUsage);
  std::string kit, name = "dev";
  std::optional<std::string> cwd, share;
  std::uint16_t port = 0;
  for (std::size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return usage_error(kUsage);
    const std::string& v = a[i + 1];
    if (a[i] == "--kit") {
      kit = v;
    } else if (a[i] == "--port") {
      auto p = parse_port_text(v);
      if (!p) return usage_error(kUsage);
      port = *p;
    } else if (a[i] == "--cwd") {
      cwd = v;
    } else if (a[i] == "--share") {
      share = v;
    } else if (a[i] == "--name") {
      name = v;
    } else {
      return usage_error(kUsage);
    }
  }
  if (kit.empty()) return usage_error(kUsage);
  asio::signal_set signals(runtime_executor(), SIGINT, SIGTERM);
  set_log_sink(
      [](const LogEntry& e) { std::fprintf(stderr, "%s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str()); });

  auto fail_with = [](const Error& e) {
    std::fprintf(stderr, "velto-dev hostexec: %s\n", e.full_text().c_str());
    return 1;
  };
  auto host_key = generate_link_key();
  if (!host_key) return fail_with(host_key.error());
  auto client_key = generate_link_key();
  if (!client_key) return fail_with(client_key.error());
  auto identity = link_identity_text(*client_key);
  if (!identity) return fail_with(identity.error());
  auto host_line = link_host_key_text(*host_key);
  if (!host_line) return fail_with(host_line.error());
  auto client_pub = link_public_key(*client_key);
  if (!client_pub) return fail_with(client_pub.error());

  tcp::acceptor acceptor(runtime_executor());
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "velto-dev hostexec: cannot listen on 127.0.0.1:%u: %s\n", unsigned(port),
                 ec.message().c_str());
    return 1;
  }
  port = acceptor.local_endpoint().port();

  const std::filesystem::path dir = std::filesystem::absolute(kit);
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  for (auto w : {write_private(dir / "config", link_ssh_config(port, dir.string())),
                 write_private(dir / "identity", identity->view()),
                 write_private(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + *host_line + "\n")}) {
    if (!w) return fail_with(w.error());
  }

  HostExecContext ctx;
  ctx.cwd = cwd.value_or(home_dir());
  ctx.vm_name = name;
  ctx.share_dir = share.value_or("");
  ctx.client_key = std::make_shared<const LinkKey>(std::move(*client_pub));
  auto config = std::make_shared<HostExecServerConfig>();
  config->host_key = std::move(*host_key);
  spawn_task("hostx accept", accept_loop(acceptor, ctx, config));

  std::printf("{\"port\":%u}\n", unsigned(port));
  std::fflush(stdout);
  block_on([&]() -> Task<void> {
    boost::system::error_code sec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, sec));
  }());
  set_log_sink(nullptr);
  std::fflush(nullptr);
  std::_Exit(0);
}

DevRegistrar reg{{"hostexec", std::string(kUsage), serve}};

}  // namespace
}  // namespace velto::dev
