#include "updates/autoupdate/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/page_text.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int kAttempts = 4;
constexpr Duration kStallLimit = std::chrono::seconds(30);
// The least a transfer must bring, on average over a window of the stall limit (in
// real time: the test time scale shortens the window, not the rate).
constexpr std::uint64_t kMinBytesPerSecond = 1024;
constexpr Duration kConnectTimeout = std::chrono::seconds(10);
// Progress ticks and stop polls are real time: the test time scale only shortens pauses.
constexpr auto kTick = std::chrono::milliseconds(250);

PageText cancelled_text() { return page_text("be.dl.stopped_all", "下载已停止"); }
PageText interrupted_text() {
  return page_text("be.dl.interrupted", "下载中断，请检查网络后重试（已保存进度，可续传）");
}
PageText stalled_text() { return page_text("be.dl.stalled", "数据流停住"); }
PageText stopped_text() { return page_text("be.dl.stopped", "已停止"); }

// The length of a regular file; 0 for anything else, a link included.
std::uint64_t file_length(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

HttpRequest ranged_get(const std::string& url, std::optional<std::string> range) {
  HttpRequest req;
  req.url = url;
  if (range) req.headers.emplace_back("Range", "bytes=" + *range);
  return req;
}

// The watch over one transfer: its cancel flag, when its last bytes arrived, and
// how many came in the current window of the stall limit.
struct TransferWatch {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::chrono::steady_clock::rep> last_bytes{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stalled{false};
  // Touched by the watching task only.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t window_base = 0;

  void add(std::size_t n) {
    last_bytes = std::chrono::steady_clock::now().time_since_epoch().count();
    bytes += n;
  }
  bool idle_too_long() const {
    auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_bytes.load()));
    return std::chrono::steady_clock::now() - last > scaled(kStallLimit);
  }
  // True when a whole window of the stall limit brought fewer bytes than the
  // minimum rate asks for: a peer that sends a byte now and then is as stuck as one
  // that sends nothing.
  bool too_slow() {
    const auto now = std::chrono::steady_clock::now();
    const auto window = now - window_start;
    if (window < scaled(kStallLimit)) return false;
    const auto got = bytes.load() - window_base;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    if (got * 1000 < kMinBytesPerSecond * std::uint64_t(ms)) return true;
    window_start = now;
    window_base += got;
    return false;
  }
};

// Ends the transfer through its cancel flag when `stop` turns true, or when it
// stalls: no bytes arrived for the stall limit (the request was sent, or the last
// chunk came, that long ago), or a window of the stall limit brought less than the
// minimum rate. Runs until the transfer's end cancels it.
Task<void> watch_transfer(std::shared_ptr<TransferWatch> w, std::function<bool()> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
    if (stop && stop()) {
      w->cancel->store(true);
    } else if (w->idle_too_long() || w->too_slow()) {
      w->stalled = true;
      w->cancel->store(true);
    }
  }
}

// Sends `req` under a TransferWatch; `stalled` tells whether the watch ended it.
Task<Result<HttpResponse>> send_watched(const HttpClient& client, HttpRequest req, std::function<bool()> stop,
                                        bool& stalled) {
  auto w = std::make_shared<TransferWatch>();
  req.cancel = w->cancel;
  req.on_body = [w, inner = std::move(req.on_body)](std::string_view chunk) {
    w->add(chunk.size());
    return !inner || inner(chunk);
  };
  auto r = co_await (client.send(std::move(req)) || watch_transfer(w, std::move(stop)));
  stalled = w->stalled;
  co_return std::get<0>(std::move(r));
}

Error download_error(PageText text) { return Error(std::move(text)); }

// ---- parallel download ----

// Workers gather a part's bytes into blocks of this size before writing them: one
// write per block instead of one per network read keeps them from queueing on the
// file's lock, and the block is hashed from memory when it is next in line.
constexpr std::size_t kWriteBlock = 512 << 10;

// Bytes just written to the part file, still in memory.
struct Written {
  std::uint64_t at = 0;  // position in the file
  std::string_view bytes;
};

// One parallel attempt, shared by its coordinator and its workers.
// Results of ended workers reach the coordinator through the inbox, whose wake-up
// also rings when a part is finished.
struct PartJob : Inbox<Status> {
  HttpClient client;
  std::string url;
  fs::path part, map;
  std::uint64_t total = 0, parts = 0;
  std::vector<bool> done;  // from the part map; read-only once the workers run
  // Per part: how many bytes from its start are on file in the current try (the
  // whole part when it is done). Changed under hash_mu when a try fails.
  std::unique_ptr<std::atomic<std::uint64_t>[]> on_file;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done_bytes{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // The digest of the part file's prefix, carried forward as bytes land, so that it
  // is ready right after the last byte instead of one more pass over the file. It
  // takes bytes that are on file (from memory when the writer still holds them, else
  // from the file), so the digest is the file's. Workers advance it over the block
  // they just wrote when it is next; the coordinator reads the rest from the file.
  std::mutex hash_mu;
  Sha256 sha;
  UniqueFd hash_fd;
  std::uint64_t hashed = 0;
  bool hash_usable = false;

  std::uint64_t part_length(std::uint64_t index) const {
    return std::min(total - index * kDownloadPartSize, kDownloadPartSize);
  }

  // Hashes on from `hashed` as far as the bytes on file reach without a gap;
  // `fresh` may hold bytes just written. Without `fresh` the bytes are read from the
  // file (blocking); with it, hashing stops where they do not cover what comes next,
  // so a worker never stalls its transfer on reads. Needs hash_mu.
  void advance_hash(std::optional<Written> fresh = std::nullopt) {
    while (hash_usable && hashed < total) {
      const std::uint64_t index = hashed / kDownloadPartSize;
      const std::uint64_t end = index * kDownloadPartSize + on_file[index].load(std::memory_order_acquire);
      if (hashed >= end) return;
      std::uint64_t n = end - hashed;
      if (fresh && hashed >= fresh->at && hashed < fresh->at + fresh->bytes.size()) {
        n = std::min(n, fresh->at + fresh->bytes.size() - hashed);
        hash_usable = bool(sha.add(fresh->bytes.substr(hashed - fresh->at, n)));
      } else if (fresh) {
        return;
      } else {
        auto added = sha.add_file_range(hash_fd.get(), hashed, n);
        hash_usable = added && *added == n;
      }
      hashed += n;
    }
  }

  // A try of part `index` failed: its bytes on file no longer count. When some of
  // them are hashed already, the retry might bring others, so the digest is given up
  // (the whole file is hashed at the end instead).
  void forget_part(std::uint64_t index) {
    std::lock_guard lock(hash_mu);
    if (hashed > index * kDownloadPartSize) hash_usable = false;
    on_file[index].store(0, std::memory_order_release);
  }

  // The part file's digest once every byte is hashed; none when that failed.
  std::optional<std::string> digest() {
    std::lock_guard lock(hash_mu);
    advance_hash();
    if (!hash_usable || hashed != total) return std::nullopt;
    auto d = sha.finish();
    return d ? std::optional(std::move(*d)) : std::nullopt;
  }
};

// The total size a server announces for ranged requests, or 0 when it does not
// serve ranges (or the probe fails). A server that serves the range answers one
// byte, which is read so that the connection stays for the first part; any other
// answer is stopped at its head, unread. The probe watches `should_stop` like any
// transfer, so a stop while the server holds back its answer ends it at once with
// download_cancelled().
Task<Result<std::uint64_t>> probe_total(const HttpClient& client, const std::string& url,
                                        const DownloadStop& should_stop) {
  std::optional<HttpHead> head;
  std::size_t body = 0;
  HttpRequest req = ranged_get(url, "0-0");
  req.on_head = [&head](const HttpHead& h) {
    head = h;
    return h.status == 206;
  };
  req.on_body = [&body](std::string_view piece) {
    body += piece.size();
    return body <= 1;
  };
  bool stalled = false;
  co_await send_watched(client, std::move(req), should_stop, stalled);
  if (should_stop && should_stop()) co_return fail(download_cancelled());
  if (!head || head->status != 206) co_return std::uint64_t(0);
  auto range = head->header("content-range");
  co_return range ? content_range_total(*range) : 0;
}

// One try of one part: the bytes go to their place in the part file a block at a
// time (`block` is the worker's buffer), and on into the digest when they are next.
Task<Status> fetch_part(PartJob& job, int fd, std::uint64_t index, std::string& block) {
  const std::uint64_t start = index * kDownloadPartSize;
  const std::uint64_t length = job.part_length(index);
  std::uint64_t block_at = 0;  // of the block, within the part
  block.clear();
  auto flush = [&]() -> Status {
    if (block.empty()) return {};
    if (auto st = write_all(fd, block, start + block_at); !st) return st;
    job.on_file[index].store(block_at + block.size(), std::memory_order_release);
    if (std::unique_lock lock(job.hash_mu, std::try_to_lock); lock) job.advance_hash(Written{start + block_at, block});
    block_at += block.size();
    block.clear();
    return {};
  };
  auto st = co_await fetch_range_into(
      job.client, job.url, start, length, [&job] { return job.stop->load(); }, job.done_bytes,
      [&](std::string_view piece, std::uint64_t) -> Status {
        while (!piece.empty()) {
          const std::size_t n = std::min(piece.size(), kWriteBlock - block.size());
          block.append(piece.substr(0, n));
          piece.remove_prefix(n);
          if (block.size() == kWriteBlock)
            if (auto flushed = flush(); !flushed) return flushed;
        }
        return {};
      });
  if (st) {
    st = flush();
    if (!st) job.done_bytes -= length;
  }
  if (!st) job.forget_part(index);
  co_return st;
}

// Records a finished part. A lost line only means the part is fetched again.
void append_map_line(const fs::path& map, std::uint64_t index) {
  if (auto f = open_regular(map, O_WRONLY | O_CREAT | O_APPEND))
    (void)write_all(f->get(), std::to_string(index) + "\n");
}

// Takes parts until none is left; retries a part up to four tries in all.
Task<Status> part_worker(std::shared_ptr<PartJob> job) {
  auto f = open_regular(job->part, O_WRONLY);
  if (!f) co_return fail(std::move(f.error()));
  std::string block;
  block.reserve(kWriteBlock);
  for (;;) {
    std::uint64_t index = job->next.fetch_add(1);
    if (index >= job->parts || job->stop->load()) co_return Status{};
    if (job->done[index]) continue;
    for (int failures = 0;;) {
      auto st = co_await fetch_part(*job, f->get(), index, block);
      if (st) break;
      if (++failures > 3 || job->stop->load()) co_return st;
      co_await sleep_for(std::chrono::seconds(1 << failures));
    }
    job->wake.notify();
    co_await on_blocking([&] { append_map_line(job->map, index); });
  }
}

// Reads the part map when the part file already has the full size; otherwise starts
// the part file afresh at that size and forgets the part map.
Task<Status> prepare_part_file(PartJob& job) {
  co_return co_await on_blocking([&job]() -> Status {
    if (file_length(job.part) == job.total) {
      if (auto text = read_file(job.map)) job.done = parse_part_map(*text, job.parts);
      return {};
    }
    remove_quietly(job.map);
    auto f = create_fresh(job.part, O_WRONLY);
    if (!f) return fail(std::move(f.error()));
    if (::ftruncate(f->get(), off_t(job.total)) != 0) return fail_errno(errno);
    return f->close();
  });
}

// Sets the stop flag when the coordinator ends early, so no worker runs on unwatched.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> stop;
  ~StopOnExit() { stop->store(true); }
};

// One parallel attempt. Completed: the digest of the part file when it could be
// worked out on the way, else an empty text. None when the server does not serve
// ranges or the file is too small. An error when it failed or was stopped.
Task<Result<std::optional<std::string>>> parallel_attempt(const HttpClient& client, const std::string& url,
                                                          const fs::path& part, const fs::path& map,
                                                          std::uint64_t expected_size,
                                                          const DownloadProgress& on_progress,
                                                          const DownloadStop& should_stop) {
  auto probed = co_await probe_total(client, url, should_stop);
  if (!probed) co_return fail(std::move(probed.error()));
  const std::uint64_t total = *probed;
  if (total < kDownloadParallelMin) co_return std::nullopt;
  if (auto refused = announced_size_error(total, expected_size)) co_return fail(std::move(*refused));

  auto job = std::make_shared<PartJob>();
  job->client = client;
  job->url = url;
  job->part = part;
  job->map = map;
  job->total = total;
  job->parts = (total + kDownloadPartSize - 1) / kDownloadPartSize;
  job->done.assign(job->parts, false);
  if (auto st = co_await prepare_part_file(*job); !st) co_return fail(st.error());
  job->on_file = std::make_unique<std::atomic<std::uint64_t>[]>(job->parts);
  for (std::uint64_t i = 0; i < job->parts; ++i) {
    job->on_file[i] = job->done[i] ? job->part_length(i) : 0;
    if (job->done[i]) job->done_bytes += job->part_length(i);
  }
  if (auto f = open_regular(part, O_RDONLY)) {
    job->hash_fd = std::move(*f);
    job->hash_usable = true;
  }

  std::uint64_t workers = std::min(job->parts, kDownloadMaxWorkers);
  StopOnExit stop_on_exit{job->stop};
  for (std::uint64_t i = 0; i < workers; ++i) {
    asio::co_spawn(task_executor(), part_worker(job), [job](std::exception_ptr ep, Status st) {
      if (ep) st = fail(page_text("be.dl.thread", "下载线程出错：{err}", {{"err", exception_text(ep)}}));
      job->push(std::move(st));
    });
  }

  std::uint64_t ended = 0;
  std::optional<Error> first_error;
  bool stopped = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    for (auto& st : job->take()) {
      ++ended;
      if (st) continue;
      job->stop->store(true);
      if (!first_error) first_error = std::move(st.error());
    }
    if (ended == workers) break;
    if (!stopped && !first_error)
      co_await on_blocking([&] {
        std::lock_guard lock(job->hash_mu);
        job->advance_hash();
      });
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + kTick;
      if (stopped) continue;
      if (should_stop && should_stop()) {
        stopped = true;
        job->stop->store(true);
      } else if (on_progress) {
        on_progress(std::min(job->done_bytes.load(), total), total);
      }
      continue;
    }
    timer.expires_at(next_tick);
    co_await (job->wake.wait() || timer.async_wait(asio::use_awaitable));
  }

  if (stopped) co_return fail(download_cancelled());
  if (first_error) co_return fail(std::move(*first_error));
  if (on_progress) on_progress(total, total);
  remove_quietly(map);
  co_return std::optional(co_await on_blocking([&] { return job->digest().value_or(""); }));
}

// ---- single stream ----

// What one stream attempt saw; filled on the blocking thread that runs the transfer.
struct StreamTry {
  long status = 0;
  std::uint64_t have = 0, total = 0;
  UniqueFd file;
  std::optional<Error> open_error, write_error, size_error;
  bool stopped = false;
  std::chrono::steady_clock::time_point last_report;
};

Task<Status> single_stream(const HttpClient& client, const std::string& url, const fs::path& part, int attempts,
                           std::uint64_t expected_size, const DownloadProgress& on_progress,
                           const DownloadStop& should_stop) {
  const std::uint64_t limit = expected_size != 0 ? expected_size : kDownloadMaxSize;
  for (int j = 0; j < attempts; ++j) {
    if (should_stop && should_stop()) co_return fail(download_cancelled());
    StreamTry t;
    t.have = file_length(part);
    HttpRequest req = ranged_get(url, t.have > 0 ? std::optional(std::to_string(t.have) + "-") : std::nullopt);
    req.on_head = [&t, &part, expected_size](const HttpHead& h) {
      t.status = h.status;
      if (t.status != 200 && t.status != 206) return false;
      auto declared = h.header("content-length").and_then([](const std::string& v) { return parse_unsigned(v); });
      if (t.status == 200) t.have = 0;
      t.total = t.status == 200 ? declared.value_or(0) : t.have + declared.value_or(0);
      if (declared) t.size_error = announced_size_error(t.total, expected_size);
      if (t.size_error) return false;
      t.last_report = std::chrono::steady_clock::now();
      auto file = t.status == 200 ? create_fresh(part, O_WRONLY) : open_regular(part, O_WRONLY | O_APPEND);
      if (!file) {
        t.open_error = std::move(file.error());
        return false;
      }
      t.file = std::move(*file);
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      if (should_stop && should_stop()) {
        t.stopped = true;
        return false;
      }
      if (chunk.size() > limit - std::min(t.have, limit)) {
        t.size_error = announced_size_error(t.have + chunk.size(), expected_size);
        return false;
      }
      if (auto st = write_all(t.file.get(), chunk); !st) {
        t.write_error = st.error();
        return false;
      }
      t.have += chunk.size();
      if (auto now = std::chrono::steady_clock::now(); on_progress && now - t.last_report > kTick) {
        on_progress(t.have, t.total);
        t.last_report = now;
      }
      return true;
    };
    bool stalled = false;
    auto resp = co_await send_watched(client, std::move(req), should_stop, stalled);

    if (t.status == 0) {  // no reply
      if (!resp && resp.error().kind() == ErrorKind::Cancelled && !stalled) co_return fail(download_cancelled());
      // A reply that never came is reported as the stall it was, not as the abort that ended it.
      if (j >= kAttempts - 1) co_return fail(stalled ? download_error(stalled_text()) : resp.error());
      co_await sleep_for(std::chrono::seconds(2 << j));
      continue;
    }
    if (t.status == 416) {
      // The saved bytes do not fit the file any more: start from nothing. On the
      // last attempt this is an interruption the next call resumes from.
      remove_quietly(part);
      if (j == attempts - 1) co_return fail(download_error(interrupted_text()));
      continue;
    }
    if (t.status != 200 && t.status != 206)
      co_return fail(
          Error(page_text("be.dl.status", "下载失败：服务器返回 {status}", {{"status", http_status_text(t.status)}}))
              .with_http_status(t.status));
    if (t.size_error) co_return fail(std::move(*t.size_error));
    if (t.open_error) co_return fail(std::move(*t.open_error));
    if (!resp && (t.stopped || (resp.error().kind() == ErrorKind::Cancelled && !stalled))) {
      if (auto st = t.file.close(); !st) co_return st;
      co_return fail(download_cancelled());
    }
    if (t.write_error) co_return fail(std::move(*t.write_error));
    bool interrupted = !resp.has_value();
    if (auto st = t.file.close(); !st) co_return st;
    if (on_progress) on_progress(t.have, t.total);
    if (!interrupted) co_return Status{};
    if (j >= kAttempts - 1) co_return fail(download_error(stalled ? stalled_text() : interrupted_text()));
    co_await sleep_for(std::chrono::seconds(2 << j));
  }
  co_return Status{};
}

// Moves a complete part file into place when its digest (`known`, or worked out
// here when empty) matches; removes the download otherwise.
Task<Result<std::string>> check_and_place(const fs::path& part, const fs::path& map, const fs::path& dest,
                                          std::string_view expected, std::string known) {
  auto digest = known.empty() ? co_await sha256_file(part) : Result<std::string>(std::move(known));
  if (!digest) co_return fail(digest.error());
  if (!sha256_equal(*digest, expected)) {
    remove_quietly(part);
    remove_quietly(map);
    co_return fail(
        download_error(page_text("be.dl.digest", "文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试")));
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) co_return fail(Error::io(ec));
  co_return std::move(*digest);
}

}  // namespace

Error download_cancelled() { return Error(cancelled_text(), ErrorKind::Cancelled); }

bool is_download_cancelled(const Error& e) { return e.kind() == ErrorKind::Cancelled && e.causes().empty(); }

fs::path download_part_path(const fs::path& dest) { return fs::path(dest).replace_extension("part"); }
fs::path download_map_path(const fs::path& dest) { return fs::path(dest).replace_extension("pmap"); }

std::vector<bool> parse_part_map(std::string_view text, std::uint64_t part_count) {
  std::vector<bool> done(part_count, false);
  for (auto line : split_lines(text))
    if (auto n = parse_unsigned(trim_space(line)); n && *n < part_count) done[*n] = true;
  return done;
}

std::uint64_t content_range_total(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < ' ' || c > '~')) return 0;
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return 0;
  return parse_unsigned(value.substr(slash + 1)).value_or(0);
}

std::optional<Error> announced_size_error(std::uint64_t announced, std::uint64_t expected_size) {
  if (expected_size != 0 && announced != expected_size)
    return Error(page_text("be.dl.size_differs", "服务器给出的文件大小 {got} 字节与预期的 {want} 字节不符，已停止下载",
                           {{"got", announced}, {"want", expected_size}}),
                 ErrorKind::Parse);
  if (expected_size == 0 && announced > kDownloadMaxSize)
    return Error(page_text("be.dl.size_over", "服务器给出的文件大小 {got} 字节超过上限 {max} 字节，已停止下载",
                           {{"got", announced}, {"max", kDownloadMaxSize}}),
                 ErrorKind::Parse);
  return std::nullopt;
}

bool sha256_equal(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

HttpClient download_client() {
  HttpClientConfig cfg;
  cfg.connect_timeout = kConnectTimeout;
  return HttpClient(std::move(cfg));
}

Task<Status> fetch_range_into(const HttpClient& client, const std::string& url, std::uint64_t start,
                              std::uint64_t length, std::function<bool()> stop, std::atomic<std::uint64_t>& progress,
                              std::function<Status(std::string_view, std::uint64_t)> sink) {
  std::uint64_t got = 0;
  long status = 0;
  std::optional<Error> failure;
  HttpRequest req = ranged_get(url, std::to_string(start) + "-" + std::to_string(start + length - 1));
  req.on_head = [&](const HttpHead& h) {
    status = h.status;
    return status == 206;
  };
  req.on_body = [&](std::string_view piece) {
    if (stop())
      failure = download_error(stopped_text());
    else if (got + piece.size() > length)
      failure = download_error(page_text("be.dl.too_much", "数据比请求的多"));
    else if (auto st = sink(piece, got); !st)
      failure = st.error();
    if (failure) return false;
    got += piece.size();
    progress += piece.size();
    return true;
  };
  bool stalled = false;
  auto resp = co_await send_watched(client, std::move(req), stop, stalled);
  Status out;
  if (status != 0 && status != 206)
    out = fail(bare_status_error(status));
  else if (failure)
    out = fail(std::move(*failure));
  else if (!resp && stalled)
    out = fail(download_error(stalled_text()));
  else if (!resp && stop())
    out = fail(download_error(stopped_text()));
  else if (!resp)
    out = fail(resp.error());
  else if (got != length)
    out = fail(download_error(page_text("be.dl.short", "数据不完整")));
  if (!out) progress -= got;
  co_return out;
}

Task<Result<std::string>> download_file(std::string url, fs::path dest, std::string expected_sha256,
                                        std::uint64_t expected_size, DownloadProgress on_progress,
                                        DownloadStop should_stop) {
  // Only a regular file already in place is checked; anything else there (a link
  // included) is replaced by the download, its target untouched.
  std::error_code ec;
  if (auto st = fs::symlink_status(dest, ec); !ec && fs::is_regular_file(st)) {
    auto digest = co_await sha256_file(dest);
    if (!digest) co_return fail(digest.error());
    if (sha256_equal(*digest, expected_sha256)) co_return std::move(*digest);
  }
  if (dest.has_parent_path())
    if (auto st = co_await ensure_dir_async(dest.parent_path()); !st) co_return fail(st.error());

  const fs::path part = download_part_path(dest);
  const fs::path map = download_map_path(dest);
  const HttpClient client = download_client();

  int stream_attempts = kAttempts;
  std::string digest;  // known early when the parallel download worked it out
  bool stream_in_progress = file_length(part) > 0 && !path_exists(map);
  for (int k = 0; !stream_in_progress && k < kAttempts; ++k) {
    auto r = co_await parallel_attempt(client, url, part, map, expected_size, on_progress, should_stop);
    if (r) {
      if (*r) {
        stream_attempts = 0;
        digest = std::move(**r);
      }
      break;
    }
    // A stop, or a size we refuse: asking again gets the same answer.
    if (is_download_cancelled(r.error()) || r.error().kind() == ErrorKind::Parse) co_return fail(std::move(r.error()));
    if (k == kAttempts - 1) co_return fail(std::move(r.error()).wrap(interrupted_text()));
    co_await sleep_for(std::chrono::seconds(2 << k));
  }
  if (auto st = co_await single_stream(client, url, part, stream_attempts, expected_size, on_progress, should_stop);
      !st)
    co_return fail(std::move(st.error()));
  co_return co_await check_and_place(part, map, dest, expected_sha256, std::move(digest));
}

}  // namespace velto
