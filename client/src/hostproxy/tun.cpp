#include "hostproxy/tun.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "network/hostcore/core_process.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
// A configuration line is the core's whole configuration; anything longer is no
// client of ours.
constexpr std::size_t kMaxLine = std::size_t(16) << 20;
constexpr std::size_t kExitLines = 3;
constexpr Duration kProofBudget = 5s;

// Lines of one descriptor, a carriage return before the line feed removed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; none at the end of input, on a read error, on a line longer
  // than kMaxLine, or when `deadline` passes first.
  std::optional<std::string> next(std::optional<Instant> deadline = std::nullopt) {
    for (;;) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return std::nullopt;
      if (deadline && !wait_readable(*deadline)) return std::nullopt;
      char chunk[kReadChunk];
      auto n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, std::size_t(n));
    }
  }

 private:
  bool wait_readable(Instant deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - project_now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The write handle: whole lines under one lock, errors ignored.
class LineWriter {
 public:
  explicit LineWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  void send(const json& value) {
    std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lk(mu_);
    (void)write_all(fd_.get(), line);
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

// The running core, if any, and the generation it was started for.
struct CoreSlot {
  std::mutex mu;
  pid_t pid = 0;
  std::uint64_t generation = 0;
};

// What the main thread shares with the pumps, which may outlive its loop.
struct HelperShared {
  explicit HelperShared(UniqueFd write_fd) : out(std::move(write_fd)) {}
  LineWriter out;
  CoreSlot slot;
  std::atomic<std::uint64_t> generation{0};
};

void kill_core(CoreSlot& slot) {
  std::lock_guard lk(slot.mu);
  if (slot.pid <= 0) return;
  ::kill(slot.pid, SIGKILL);
  int st = 0;
  while (::waitpid(slot.pid, &st, 0) < 0 && errno == EINTR) {
  }
  slot.pid = 0;
}

ExitStatus exit_status_of(int st) {
  ExitStatus es;
  if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
  } else {
    es.code = WEXITSTATUS(st);
  }
  return es;
}

// Forwards one core's error output, then reports its end unless the helper has
// moved on. The wait for the ended core holds no lock: a core that closed its error
// output and runs on must not keep kill_core from taking the slot. The pump only
// looks at the end (WNOWAIT); the process is reaped under the slot's lock by
// whichever side finds it there first.
void output_pump(UniqueFd err, pid_t pid, std::uint64_t generation, std::shared_ptr<HelperShared> shared) {
  auto& out = shared->out;
  auto& slot = shared->slot;
  const auto& current = shared->generation;
  std::deque<std::string> last;
  LineReader reader(err.get());
  while (auto line = reader.next()) {
    if (!valid_utf8(*line)) break;
    out.send(json{{"log", *line}});
    last.push_back(std::move(*line));
    if (last.size() > kExitLines) last.pop_front();
  }
  err.reset();
  if (current.load() != generation) return;
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::string status;
  {
    std::lock_guard lk(slot.mu);
    if (current.load() != generation || slot.pid != pid || slot.generation != generation) return;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    slot.pid = 0;
    status = core_exit_text(exit_status_of(st));
  }
  std::string text = status;
  for (std::size_t i = 0; i < last.size(); ++i) text += (i == 0 ? " " : " | ") + last[i];
  out.send(json{{"exit", std::string(trim_space(text))}});
}

// Where the helpers' folders lie, and what their names and pid files are.
constexpr const char* kTempRoot = "/tmp";
constexpr std::string_view kPrivatePrefix = "velto-tun-";
constexpr const char* kPidFile = "helper.pid";
constexpr std::size_t kPidFileMax = 24;

// The helper's pid in its folder's pid file: decimal digits and a line feed, read
// from a regular file of this user; none for anything else (also a pid file still
// being written).
std::optional<pid_t> folder_owner(int dir) {
  UniqueFd fd(::openat(dir, kPidFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > off_t(kPidFileMax))
    return std::nullopt;
  char buf[kPidFileMax];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n - 1, pid);
  if (ec != std::errc() || end != buf + n - 1 || pid <= 0) return std::nullopt;
  return pid;
}

// The names in the open folder `dir`, "." and ".." left out.
std::vector<std::string> folder_entries(int dir) {
  std::vector<std::string> names;
  int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return names;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes the folder `name` of `root` when a killed helper left it: a real folder
// (no link is followed) of this user that no one else may enter, whose pid file
// names a process that is gone. Only its plain entries are removed, through the
// folder's own descriptor; a folder holding anything else stays.
void remove_if_left_behind(int root, const char* name) {
  UniqueFd dir(::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return;
  auto owner = folder_owner(dir.get());
  if (!owner || process_running(*owner)) return;
  for (const auto& entry : folder_entries(dir.get())) (void)::unlinkat(dir.get(), entry.c_str(), 0);
  (void)::unlinkat(root, name, AT_REMOVEDIR);
}

// The folders of helpers that were killed: their copies of the core stay behind.
void remove_left_behind_folders() {
  UniqueFd root(::open(kTempRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;
  for (const auto& name : folder_entries(root.get()))
    if (name.starts_with(kPrivatePrefix)) remove_if_left_behind(root.get(), name.c_str());
}

// A folder of the helper's own (mode 0700) for the copies of the core it starts,
// with the helper's pid in it, so that the next helper can tell it was left behind
// when this one is killed. Folders that killed helpers left are removed first.
class PrivateDir {
 public:
  PrivateDir() {
    remove_left_behind_folders();
    std::string tmpl = std::string(kTempRoot) + "/" + std::string(kPrivatePrefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    auto pid = create_fresh(path_ / kPidFile, O_WRONLY | O_CLOEXEC, 0600);
    if (pid) (void)write_all(pid->get(), std::to_string(::getpid()) + "\n");
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the core into `dir` while taking its digest; the copy's path when the
// digest is the pinned one, else the reason.
std::optional<fs::path> checked_core_copy(const fs::path& core, const fs::path& dir, std::string& why) {
  if (dir.empty()) {
    why = "没有地方放内核";
    return std::nullopt;
  }
  auto src = open_regular(core, O_RDONLY, 0, Links::Follow);
  if (!src) {
    why = src.error().full_text();
    return std::nullopt;
  }
  fs::path copy = dir / "velto-core";
  auto dst = create_fresh(copy, O_WRONLY | O_CLOEXEC, 0700);
  if (!dst) {
    why = dst.error().full_text();
    return std::nullopt;
  }
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = ::read(src->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view part(buf.data(), std::size_t(n));
    if (auto ok = digest.add(part); !ok) {
      why = ok.error().full_text();
      return std::nullopt;
    }
    if (auto ok = write_all(dst->get(), part); !ok) {
      why = ok.error().full_text();
      return std::nullopt;
    }
  }
  dst->reset();  // an executable still open for writing cannot be started
  auto sum = digest.finish();
  if (!sum || !core_digest_matches(*sum, pinned_core_digest())) {
    std::error_code ec;
    fs::remove(copy, ec);
    why = "内置内核的校验值不对";
    return std::nullopt;
  }
  return copy;
}

struct Spawned {
  pid_t pid = 0;
  UniqueFd in;
  UniqueFd err;
};

// Starts the checked copy as "<core> run -c stdin --disable-color" in the core's
// folder, standard output discarded. The child is killed when the helper dies.
std::optional<Spawned> spawn_core(const fs::path& exe, const fs::path& core, std::string& why) {
  int in[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd report_r(report[0]), report_w(report[1]);
  const std::string exe_s = exe.string(), core_s = core.string(), dir_s = core.parent_path().string();
  std::vector<const char*> argv{core_s.c_str(), "run", "-c", "stdin", "--disable-color", nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    if (::dup2(in_r.get(), 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(err_w.get(), 2) < 0 ||
        ::chdir(dir_s.c_str()) != 0) {
      int e = errno;
      (void)!::write(report_w.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::execv(exe_s.c_str(), const_cast<char* const*>(argv.data()));
    int e = errno;
    (void)!::write(report_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  report_w.reset();
  in_r.reset();
  err_w.reset();
  int e = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof e)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    why = std::strerror(e);
    return std::nullopt;
  }
  return Spawned{pid, std::move(in_w), std::move(err_r)};
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return {};
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd p{fd.get(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return {};
    return fd;
  }
}

// The client's answer to the hello: its proof, within kProofBudget.
bool client_proves(LineReader& reader, std::string_view token, std::string_view nonce) {
  auto line = reader.next(project_now() + kProofBudget);
  if (!line || !valid_utf8(*line)) return false;
  auto msg = parse_json_lenient(*line);
  if (!msg.is_object()) return false;
  auto it = msg.find("proof");
  if (it == msg.end() || !it->is_string()) return false;
  const auto& got = it->get_ref<const std::string&>();
  const std::string want = tun_link_proof(token, kTunClientSide, nonce);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

std::string tun_link_proof(std::string_view token, std::string_view side, std::string_view nonce) {
  const std::string data = std::string(side) + std::string(nonce);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), token.data(), int(token.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
  return hex_lower(md, len);
}

bool is_tun_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string take_tun_token_file(const fs::path& file) {
  auto text = read_file(file, 64, Links::Refuse);
  if (!text) return {};
  std::string_view token = *text;
  if (token.ends_with('\n')) token.remove_suffix(1);
  if (!is_tun_token(token)) return {};
  std::error_code ec;
  fs::remove(file, ec);
  return std::string(token);
}

int run_tun_helper(std::uint16_t port, const fs::path& token_file, const fs::path& core) {
  // A client that goes away makes writes fail instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string token = take_tun_token_file(token_file);
  if (token.empty()) return 1;
  UniqueFd conn = connect_loopback(port);
  if (!conn.valid()) return 1;
  UniqueFd write_fd(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!write_fd.valid()) return 1;
  auto shared = std::make_shared<HelperShared>(std::move(write_fd));
  auto& out = shared->out;
  LineReader reader(conn.get());

  const std::string nonce = random_hex_secret();
  out.send(json{{"hello", nonce}, {"proof", tun_link_proof(token, kTunHelperSide, nonce)}});
  if (!client_proves(reader, token, nonce)) return 1;

  PrivateDir dir;
  auto& slot = shared->slot;
  auto& generation = shared->generation;
  while (auto line = reader.next()) {
    if (!valid_utf8(*line)) break;
    auto msg = parse_json_lenient(*line);
    if (!msg.is_object()) continue;
    if (msg.contains("stop")) break;
    auto cfg = msg.find("cfg");
    if (cfg == msg.end()) continue;

    const std::uint64_t g = ++generation;
    kill_core(slot);
    std::string why;
    auto exe = checked_core_copy(core, dir.path(), why);
    std::optional<Spawned> child;
    if (exe) child = spawn_core(*exe, core, why);
    if (!child) {
      out.send(json{{"exit", "启动内核失败：" + why}});
      continue;
    }
    (void)write_all(child->in.get(), cfg->dump(-1, ' ', false, json::error_handler_t::replace));
    child->in.reset();
    {
      std::lock_guard lk(slot.mu);
      slot.pid = child->pid;
      slot.generation = g;
    }
    // Not joined: a pump ends with its core's error output, which a process the
    // core started may hold open; the process's end ends it.
    std::thread(output_pump, std::move(child->err), child->pid, g, shared).detach();
  }
  ++generation;
  kill_core(slot);
  ::shutdown(conn.get(), SHUT_RDWR);
  return 0;
}

}  // namespace velto
