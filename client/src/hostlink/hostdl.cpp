/*
 * Serves a VM's download request from its command line to the exit status. The line is parsed and
 * checked, then a task of its own opens the fetch folder, looks for a finished file and otherwise
 * hands the work to download_checked. That task and the loop serving the channel share an inbox of
 * progress lines, a stop flag, a finished signal and the outcome. The outcome is read only after
 * the signal is set, and the loop waits for the signal even when the VM has gone away.
 */
#include "hostlink/hostdl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "util/checked_download.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kFetchDir = ".velto-dl";
constexpr std::uint64_t kMiB = 1 << 20;

bool is_lower_hex(std::string_view s) {
  // The digest also becomes a file name in the fetch folder, so admitting hex digits alone keeps
  // slashes and dots out of it.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Ten digits cannot overflow 64 bits and are enough for the limit, 1073741824. A leading plus is
  // accepted, so "+5" gives 5.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::uint64_t n = std::strtoull(std::string(s).c_str(), nullptr, 10);
  if (n < 1 || n > kFetchMaxSize) return std::nullopt;
  return n;
}

bool allowed_url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+~-").find(c) != std::string_view::npos;
}

// Refuses a URL outside the prefix, judged by the parsed address (scheme https,
// the prefix's host and port, no user, a path below the prefix's) as well as by
// its text; then the characters after the prefix.
Status check_fetch_url(std::string_view url, std::string_view prefix) {
  const std::string outside = "只能下载 " + std::string(prefix) + " 下面的文件";
  if (url.size() < prefix.size() || !url.starts_with(prefix)) return fail(outside);
  const auto u = ParsedUrl::parse(url);
  const auto p = ParsedUrl::parse(prefix);
  using P = ParsedUrl::Part;
  if (!u || !p) return fail(outside);
  const auto lower = [](std::optional<std::string> s) { return s ? std::optional(ascii_lower(*s)) : s; };
  // Scheme and host are compared in lower case because neither is case-sensitive in a URL.
  if (lower(u->get(P::Scheme)) != "https" || lower(u->get(P::Host)) != lower(p->get(P::Host)) ||
      u->get(P::Port) != p->get(P::Port) || u->get(P::User) || u->get(P::Password))
    return fail(outside);
  const std::string_view rest = url.substr(prefix.size());
  // Two dots are refused anywhere in the rest, even inside a name such as "a..b". The percent sign
  // is not an allowed character, so an encoded form does not pass either.
  if (rest.empty() || rest.find("..") != std::string_view::npos || !std::ranges::all_of(rest, allowed_url_char) ||
      u->get(P::Query) || u->get(P::Fragment))
    return fail("下载地址不合法");
  if (!u->get(P::Path).value_or("").starts_with(p->get(P::Path).value_or("/"))) return fail(outside);
  return {};
}

// The fetch folder, created in the shared folder when missing and opened without
// following a link: the VM may have put anything in its place.
Result<UniqueFd> open_fetch_dir(const std::string& share_dir) {
  if (auto made = ensure_dir(share_dir); !made) return fail(std::move(made.error()));
  auto share = UniqueFd::open(share_dir, O_RDONLY | O_DIRECTORY);
  if (!share) return fail(std::move(share.error()));
  // An existing entry of any kind is accepted here; the openat below then fails unless it is a
  // real folder.
  if (::mkdirat(share->get(), kFetchDir, 0755) != 0 && errno != EEXIST) return fail(Error::io_errno(errno));
  const int fd = ::openat(share->get(), kFetchDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::io_errno(errno));
  return UniqueFd(fd);
}

// Whether the folder already holds the file: a regular file (never a link or a
// pipe) named by the digest, with the size and digest asked for.
Result<bool> already_fetched(int dir, const FetchRequest& req) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer. A link fails to open and
  // counts as not fetched.
  const int raw = ::openat(dir, req.sha256.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  struct stat st{};
  // Type and size are read from the open descriptor, so they belong to the same file that is
  // hashed below, and a wrong size spares the hashing.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != req.size) return false;
  Sha256 sha;
  if (auto added = sha.add_file_range(fd.get(), 0, req.size); !added) return fail(std::move(added.error()));
  auto digest = sha.finish();
  if (!digest) return fail(std::move(digest.error()));
  return *digest == req.sha256;
}

// A part file of a name no one else uses, created in the folder.
Result<std::pair<UniqueFd, std::string>> create_part_file(int dir, const std::string& sha256) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = sha256 + "." + std::to_string(::getpid()) + ".";
    for (int i = 0; i < 6; ++i) name += kLetters[random_u64() % kLetters.size()];
    name += ".part";
    // O_EXCL makes the creation fail when the name is taken. Only that failure leads to another
    // attempt, with new random letters.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return fail(Error::io_errno(errno));
  }
  return fail(Error::io_errno(EEXIST));
}

}  // namespace

std::string claude_release_base() {
  return outside_address_setting("VELTO_TEST_CLAUDE_RELEASE_BASE", VELTO_CLAUDE_RELEASE_BASE);
}

std::string claude_release_key_path() {
  return build_setting("VELTO_TEST_CLAUDE_RELEASE_KEY", VELTO_CLAUDE_RELEASE_KEY);
}

Result<FetchRequest> parse_fetch_request(std::string_view request, std::string_view prefix) {
  const auto words = split_words(request);
  // The command word counts as the first of the four words and is not compared here.
  if (words.size() != 4) return fail("参数不对：velto-fetch <URL> <sha256> <大小>");
  FetchRequest req;
  req.url = std::string(words[1]);
  if (auto ok = check_fetch_url(req.url, prefix); !ok) return fail(std::move(ok.error()));
  if (!is_lower_hex(words[2])) return fail("sha256 不合法");
  req.sha256 = std::string(words[2]);
  const auto size = parse_size(words[3]);
  if (!size) return fail("大小不合法");
  req.size = *size;
  return req;
}

Task<Result<bool>> fetch_into_share(FetchRequest req, std::string share_dir, FetchProgress progress,
                                    std::shared_ptr<std::atomic<bool>> stop) {
  if (share_dir.empty()) co_return fail("这台虚拟机没有共享文件夹");
  const std::string folder = (fs::path(share_dir) / kFetchDir).string();
  auto dir = co_await on_blocking([&] { return open_fetch_dir(share_dir); });
  if (!dir) co_return fail(std::move(dir.error()).wrap("建不了 " + folder));
  auto reused = co_await on_blocking([&] { return already_fetched(dir->get(), req); });
  if (!reused) co_return fail(std::move(reused.error()));
  if (*reused) co_return true;

  const int dir_fd = dir->get();
  // Copied first, because the digest in req is moved into the CheckedFile while the part file's
  // name still needs it.
  const std::string sha256 = req.sha256;
  auto done = co_await download_checked(
      CheckedFile{std::move(req.url), std::move(req.sha256), req.size}, dir_fd,
      [dir_fd, sha256] { return create_part_file(dir_fd, sha256); },
      [progress = std::move(progress)](std::uint64_t count, std::uint64_t total) {
        // Both figures are whole MiB, rounded down: 5767168 of 10485760 bytes is shown as "5 / 10
        // MB".
        progress(std::to_string(count / kMiB) + " / " + std::to_string(total / kMiB) + " MB\n");
      },
      std::move(stop));
  if (!done) co_return fail(std::move(done.error()));
  co_return false;
}

Task<void> host_fetch(std::shared_ptr<HostChannel> channel, HostExecContext ctx, std::string request) {
  const Instant start = project_now();
  // Counts this request as running until the matching fetch_sub, which both ways out of the loop
  // lead to.
  ctx.active->fetch_add(1);

  auto lines = std::make_shared<Inbox<std::string>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<Signal>();
  auto outcome = std::make_shared<Status>();
  std::uint64_t total = 0;
  if (auto req = parse_fetch_request(request, claude_release_base()); !req) {
    *outcome = fail(std::move(req.error()));
    finished->set();
  } else {
    total = req->size;
    // The shared state comes in as parameters and not as captures: the closure is gone once this
    // block ends, while the coroutine keeps its own parameters as long as it runs.
    auto run = [](FetchRequest req, std::string share, std::shared_ptr<Inbox<std::string>> lines,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Status> outcome) -> Task<void> {
      auto got = co_await fetch_into_share(
          std::move(req), std::move(share), [lines](std::string line) { lines->push(std::move(line)); },
          std::move(stop));
      if (!got) *outcome = fail(std::move(got.error()));
    };
    asio::co_spawn(task_executor(), run(std::move(*req), ctx.share_dir, lines, stop, outcome),
                   [finished](std::exception_ptr ep) {
                     report_task_end("经宿主下载", ep);
                     finished->set();
                   });
  }

  bool interrupted = false;
  for (;;) {
    for (auto& line : lines->take()) co_await channel->write(line, true);
    if (channel->gone()) {
      interrupted = true;
      *stop = true;
      // The task is told to stop and then waited for, so the active count drops only after the
      // download has ended.
      co_await finished->wait();
      break;
    }
    if (finished->is_set()) break;
    // Whichever comes first resumes the loop: a new progress line, the task's end or an event on
    // the channel.
    co_await (lines->wake.wait() || finished->wait() || channel->wait_event());
  }
  ctx.active->fetch_sub(1);

  const std::string secs = seconds_text(project_now() - start);
  // The channel is gone in this case, so neither an exit status nor a close is sent.
  if (interrupted) {
    app_log("INFO", "hostx", ctx.vm_name.text() + "：经宿主下载被虚拟机那边打断，用时 " + secs + " 秒");
    co_return;
  }
  if (*outcome) {
    app_log("INFO", "hostx",
            ctx.vm_name.text() + "：经宿主下载完成，" + std::to_string(total / kMiB) + " MB，用时 " + secs + " 秒");
    channel->send_exit_status(0);
  } else {
    const std::string why = outcome->error().full_text();
    app_log("WARN", "hostx", ctx.vm_name.text() + "：经宿主下载失败：" + why);
    // The reason is written before the exit status and the close, while the channel is still open
    // for it.
    co_await channel->write("VELTO [宿主·下载] " + why + "\n", true);
    channel->send_exit_status(1);
  }
  channel->close();
}

}  // namespace velto
