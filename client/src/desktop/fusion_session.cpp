/*
 * Connects a local viewer process to an xpra session inside a VM and cleans up when the viewer
 * ends. start_viewer_session opens a loopback listener whose connections are forwarded over SSH,
 * writes the password file, ends an older viewer of the same application, starts the new one and
 * records its pid. Two background tasks carry on after it returns: the listener, and a watcher
 * that owns the child process. The watcher copies output to the log, publishes the exit text,
 * stops the listener and removes the password file and the record. The tunnel is shared, so SSH
 * lasts as long as someone still uses it.
 */
#include "desktop/fusion_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "desktop/fusion.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr std::size_t kTitleNameChars = 40;

// What the listener and every forwarded connection need: the launch's session and
// xpra's port inside the VM. The session ends with the last holder.
struct FusionTunnel {
  std::shared_ptr<VmSsh> session;
  std::uint16_t session_port = 0;
};

// All that the watcher needs once start_viewer_session has returned. It is held by value or shared
// pointer, because the caller's variables are gone by then.
struct ViewerWatch {
  Child child;
  std::uint32_t pid = 0;
  fs::path password_file;
  fs::path log_file;
  std::string vm_id;
  std::string key;
  std::string title;
  std::shared_ptr<Signal> stop_listener;
  std::shared_ptr<FusionTunnel> tunnel;
  std::shared_ptr<ViewerExit> exit;
};

// "{value}" with at most `decimals` decimals and no trailing zeros or point.
std::string short_decimal(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  // Without this check a number printed with no decimals would lose real zeros: "100" would become
  // "1".
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    while (s.ends_with('.')) s.pop_back();
  }
  return s;
}

// A listening socket on 127.0.0.1 at a port the system picks, and that port.
Result<std::pair<UniqueFd, std::uint16_t>> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail_errno(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks one. Listening starts here, so a viewer that
  // connects before the accept loop runs waits in the queue.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0)
    return fail_errno(errno);
  socklen_t len = sizeof a;
  // Reads back the port that bind chose.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail_errno(errno);
  return std::pair{std::move(fd), std::uint16_t(ntohs(a.sin_port))};
}

Task<void> forward_fusion_conn(tcp::socket sock, std::shared_ptr<FusionTunnel> tunnel) {
  boost::system::error_code ec;
  // Takes the plain descriptor out of asio, since the SSH layer wants to own it through a
  // UniqueFd.
  const int raw = sock.release(ec);
  if (ec) co_return;
  auto opened = co_await tunnel->session->open_direct("127.0.0.1", tunnel->session_port, UniqueFd(raw));
  if (!opened) app_log("WARN", "fusion", "转发到虚拟机失败：" + opened.error().full_text());
}

Task<void> run_fusion_listener(UniqueFd fd, std::shared_ptr<FusionTunnel> tunnel, std::shared_ptr<Signal> stop) {
  using namespace asio::experimental::awaitable_operators;
  tcp::acceptor listener(co_await asio::this_coro::executor, tcp::v4(), fd.release());
  for (;;) {
    // The operator waits for whichever finishes first and cancels the other. Index 0 is an
    // accepted connection, index 1 the stop signal.
    auto r = co_await (listener.async_accept(asio::as_tuple(asio::use_awaitable)) || stop->wait());
    if (r.index() != 0) break;
    auto [ec, sock] = std::move(std::get<0>(r));
    if (ec) break;
    // Each connection gets its own task, so opening one over SSH does not hold up the next accept.
    spawn_task("fusion forward", forward_fusion_conn(std::move(sock), tunnel));
  }
}

// Appends what the viewer writes to its log until it closes the pipe.
Task<void> copy_to_log(Child::Pipe& pipe, int log_fd) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes that came together with an error are still written. With no log file, or after a
    // failed write, reading goes on, because a full pipe would block the viewer.
    for (std::size_t done = 0; done < n && log_fd >= 0;) {
      const ssize_t w = ::write(log_fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += std::size_t(w);
    }
    if (ec) co_return;
  }
}

Task<void> watch_viewer(ViewerWatch w) {
  {
    using namespace asio::experimental::awaitable_operators;
    UniqueFd log(::open(w.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    auto err = w.child.take_stderr();
    // Both pipes are drained at the same time; one after the other, the viewer could stall on the
    // pipe nobody reads.
    if (auto* out = w.child.stdout_pipe(); out && err)
      co_await (copy_to_log(*out, log.get()) && copy_to_log(*err, log.get()));
  }
  const std::string text = (co_await w.child.wait()).describe();
  {
    // The launch polls this text from another task while it waits for the window, hence the mutex.
    std::lock_guard lock(w.exit->mu);
    w.exit->text = text;
  }
  w.stop_listener->set();
  w.tunnel.reset();
  std::error_code ec;
  fs::remove(w.password_file, ec);
  {
    auto sessions = lock_fusion_sessions();
    // The pid is compared because a newer launch of the same application may have replaced the
    // record, which must then stay.
    if (auto it = sessions->find({w.vm_id, w.key}); it != sessions->end() && it->second == w.pid) sessions->erase(it);
  }
  app_log("INFO", "fusion", "融合模式窗口已关闭（" + w.title + "，" + text + "）");
}

}  // namespace

std::string window_title_suffix(std::string_view vm_name) {
  const std::string name = utf8_lossy(vm_name);
  std::string out = " \u00b7 ";
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kTitleNameChars;) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // The first byte gives the length of the character. Reading the following bytes relies on
    // utf8_lossy having made the text valid.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    // Two-byte characters are decoded to find the controls 128 to 159: C2 85 gives 133 and is
    // dropped, C3 A9 gives 233 and is kept. For longer ones cp stays the first byte, at least 224,
    // so they are never taken for controls.
    if (len == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
    const bool control = cp < 32 || (cp >= 127 && cp <= 159);
    if (!control) {
      out.append(name, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string viewer_scaling_text(std::uint32_t scale, float viewer_zoom) {
  // On a screen of scale 2 a zoom of 1.5 gives 0.75, and a zoom of 2 gives 1, for which
  // viewer_attach_args passes no scaling option.
  const float scaling = viewer_zoom / (scale >= 2 ? float(scale) : 1.0f);
  return short_decimal(scaling, 3);
}

std::vector<std::string> viewer_attach_args(std::string_view vm_name, std::uint32_t scale, float viewer_zoom,
                                            int viewer_major) {
  // A 3.x viewer knows neither option and refuses to start with them.
  const bool old = viewer_major > 0 && viewer_major < 4;
  std::vector<std::string> args;
  if (!old) args.emplace_back("--splash=no");
  args.emplace_back("--tray=no");
  if (!old) args.emplace_back("--reconnect=no");
  for (const char* a : {"--encoding=png", "--encodings=rgb24,rgb32,png", "--quality=100", "--min-quality=100",
                        "--video-decoders=none", "--speaker=off", "--microphone=off", "--webcam=no", "--printing=no",
                        "--file-transfer=no", "--open-files=no", "--open-url=no", "--notifications=no"})
    args.emplace_back(a);
  args.emplace_back("--border=#B93B2E,3");
  args.push_back("--title=@title@" + window_title_suffix(vm_name));
  if (scale >= 2) args.emplace_back("--opengl=yes");
  const float scaling = viewer_zoom / (scale >= 2 ? float(scale) : 1.0f);
  if (std::fabs(scaling - 1.0f) > 0.001f)
    args.push_back("--desktop-scaling=" + viewer_scaling_text(scale, viewer_zoom));
  return args;
}

fs::path fusion_run_dir() { return data_dir() / "fusion" / "run"; }

Status write_password_file(const fs::path& path, std::string_view password) {
  std::error_code ec;
  // Removed first because O_EXCL refuses an existing file. The file is thus always new, with mode
  // 0600 from the start, and never one with wider rights left from before.
  fs::remove(path, ec);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno(errno);
  std::size_t done = 0;
  while (done < password.size()) {
    const ssize_t n = ::write(fd.get(), password.data() + done, password.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_errno(errno);
    done += std::size_t(n);
  }
  return {};
}

Task<Result<ViewerSession>> start_viewer_session(ViewerSessionParams p) {
  auto bound = bind_loopback_listener();
  if (!bound) co_return fail(std::move(bound.error()));
  const std::uint16_t local_port = bound->second;
  auto tunnel = std::make_shared<FusionTunnel>(FusionTunnel{p.session, p.session_port});
  auto stop = std::make_shared<Signal>();
  spawn_task("fusion listener", run_fusion_listener(std::move(bound->first), tunnel, stop));
  // Leaves the tunnel as the holder here; otherwise these parameters would keep the SSH session
  // open as well.
  p.session.reset();

  fs::path pass_file;
  // Undoes the start after an error: the listener stops, and the password file goes once pass_file
  // has been set.
  auto give_up = [&](Error e) -> Result<ViewerSession> {
    stop->set();
    std::error_code ec;
    if (!pass_file.empty()) fs::remove(pass_file, ec);
    return fail(std::move(e));
  };

  std::error_code ec;
  const fs::path run_dir = fusion_run_dir();
  fs::create_directories(run_dir, ec);
  if (ec) co_return give_up(Error::io(ec));
  const fs::path candidate = run_dir / (p.vm_id + "-" + p.key + "-" + std::to_string(local_port) + ".pass");
  if (auto st = write_password_file(candidate, p.password); !st) co_return give_up(std::move(st.error()));
  pass_file = candidate;

  const fs::path log_file = data_dir() / "fusion" / (p.key + ".log");
  {
    // Emptied before the viewer starts, or the launch could find an earlier run's window line and
    // report success too soon.
    UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!log.valid()) co_return give_up(Error::io_errno(errno));
  }

  {
    auto sessions = lock_fusion_sessions();
    // The old record goes before the new viewer is added, so the old watcher finds no entry with
    // its own pid and leaves the new one alone.
    if (auto old = remove_fusion_session(sessions, {p.vm_id, p.key}); old && *old != 0) ::kill(pid_t(*old), SIGTERM);
  }

  ProcessSpec spec;
  spec.program = p.viewer.program;
  // The viewer gets the path of the password file; the password itself would be visible in the
  // process list.
  spec.args = {"attach", "tcp://127.0.0.1:" + std::to_string(local_port) + "/",
               "--password-file=" + pass_file.string()};
  for (auto& a : viewer_attach_args(p.vm_name, p.scale, p.viewer_zoom, p.viewer.major)) spec.args.emplace_back(a);
  // Goes two levels up from the program, as in an app bundle: Contents/MacOS/x leads to
  // Contents/Resources. The option is left out when no icon is there.
  const fs::path icon = fs::path(p.viewer.program).parent_path().parent_path() / "Resources" / "velto-app.png";
  if (fs::exists(icon, ec)) spec.args.emplace_back("--dock-icon=" + icon.string());
  // The watcher copies both streams into the log file as they come.
  spec.stdin_mode = Stdio::Null;
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  auto child = Child::spawn(std::move(spec));
  if (!child)
    co_return give_up(std::move(child.error())
                          .wrap(page_text("be.fx.viewer_start", "启动融合模式窗口失败（{program}）",
                                          {{"program", p.viewer.program}})));
  const auto pid = std::uint32_t(std::max<pid_t>(child->pid(), 0));
  // Recorded before the watcher starts, so that even a viewer that ends at once has an entry for
  // the watcher to remove.
  lock_fusion_sessions()->insert_or_assign({p.vm_id, p.key}, pid);

  app_log("INFO", "fusion",
          "「" + p.vm_name + "」融合模式打开" + p.title + "（本机端口 " + std::to_string(local_port) + " → 虚拟机 " +
              std::to_string(p.session_port) + "，缩放 " + std::to_string(p.scale) + "，大小 " +
              std::to_string(std::lround(p.size * 100)) + "%，系统边框）");

  auto exit = std::make_shared<ViewerExit>();
  spawn_task("fusion viewer watch", watch_viewer(ViewerWatch{std::move(*child), pid, pass_file, log_file, p.vm_id,
                                                             p.key, p.title, stop, std::move(tunnel), exit}));
  co_return ViewerSession{local_port, log_file, exit};
}

// Deletes every .pass file without asking whether a viewer still has to read it, so call it when
// none is starting.
void remove_leftover_password_files() {
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(fusion_run_dir(), ec)) {
    if (entry.path().extension() != ".pass") continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

}  // namespace velto
