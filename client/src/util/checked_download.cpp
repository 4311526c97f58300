/*
 * Streams one file of known size and digest into a part file and gives it its final name only
 * after size and digest have matched. download_checked sets up a shared Transfer and cleans up
 * after it, while transfer runs the HTTP request side by side with watch_stall. The callbacks open
 * the part file, hash, write and enforce size and speed; the watch covers the case where no
 * callback runs because no data comes. Each side records why it stopped the request, and transfer
 * turns that into the final error.
 */
#include "util/checked_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr Duration kConnectLimit = 10s;
constexpr Duration kStallLimit = 30s;
constexpr Duration kSpeedGrace = 20s;
constexpr std::uint64_t kSpeedFloor = 153600;  // bytes per second
constexpr Duration kProgressEvery = 5s;

// One transfer's state. The HTTP callbacks use it on a blocking-pool thread; the
// stall watch reads only the atomics; the rest is read after the transfer.
struct Transfer {
  int dir = -1;
  CheckedFile file;
  PartFileMaker make_part;
  CountProgress progress;
  UniqueFd part;
  // Non-empty exactly while a part file is waiting to be renamed or removed; download_checked
  // unlinks whatever name is left here.
  std::string part_name;
  Sha256 sha;
  std::uint64_t count = 0;
  Instant started{}, last_progress{};
  std::optional<Error> error;  // why a callback stopped the transfer
  std::atomic<bool> head_seen{false};
  std::atomic<Instant::rep> last_data{0};
  std::atomic<bool> stalled{false};

  bool on_head(const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      error = Error("下载服务器返回 " + http_status_text(head.status));
      return false;
    }
    auto made = make_part();
    if (!made) {
      error = std::move(made.error());
      return false;
    }
    std::tie(part, part_name) = std::move(*made);
    started = last_progress = project_now();
    last_data = started.time_since_epoch().count();
    // Set after last_data, because the watch starts comparing times as soon as it sees this flag
    // and would otherwise measure from 0.
    head_seen = true;
    return true;
  }

  bool on_body(std::string_view piece) {
    const Instant now = project_now();
    last_data = now.time_since_epoch().count();
    count += piece.size();
    // Checked before hashing and writing, so the part file never exceeds the expected size.
    if (count > file.size) {
      error = Error("文件比预期的大");
      return false;
    }
    if (auto ok = sha.add(piece); !ok) {
      error = std::move(ok.error());
      return false;
    }
    if (auto ok = write_all(part.get(), piece); !ok) {
      error = std::move(ok.error());
      return false;
    }
    if (now - started > kSpeedGrace) {
      const auto secs =
          std::max<std::uint64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
      // This is the average since the answer came, not the current rate. After 25 s with 3,000,000
      // bytes it is 120,000 per second, below the floor, and the message says 117 KB/s.
      if (count / secs < kSpeedFloor) {
        error = Error("这台电脑下载也很慢（" + std::to_string(count / secs / 1024) + " KB/s）");
        return false;
      }
    }
    if (now - last_progress >= kProgressEvery) {
      last_progress = now;
      if (progress) progress(count, file.size);
    }
    return true;
  }
};

// Stops the transfer once 30 s have passed without body data after the answer
// came. Runs until it is cancelled.
Task<void> watch_stall(std::shared_ptr<Transfer> t, std::shared_ptr<std::atomic<bool>> stop) {
  // Never returns by itself, even after a stall: it raises the stop flag and leaves it to the
  // request to end, which then cancels this loop.
  for (;;) {
    co_await sleep_for(1s);
    if (t->stalled || !t->head_seen) continue;
    if (project_now() - Instant(Duration(t->last_data.load())) >= kStallLimit) {
      t->stalled = true;
      *stop = true;
    }
  }
}

Task<Status> transfer(std::shared_ptr<Transfer> t, std::shared_ptr<std::atomic<bool>> stop) {
  HttpClientConfig cfg;
  // Scaled here because the HTTP client gets a real duration; the other limits are compared with
  // project_now(), which already runs at the scaled speed.
  cfg.connect_timeout = scaled(kConnectLimit);
  if (!t->file.follow_redirects) cfg.max_redirects = 0;
  const HttpClient client(std::move(cfg));
  HttpRequest r;
  r.url = t->file.url;
  r.cancel = stop;
  r.on_head = [t](const HttpHead& h) { return t->on_head(h); };
  r.on_body = [t](std::string_view piece) { return t->on_body(piece); };
  // Only the request can finish first, since the watch loops until cancelled, so element 0 is the
  // one that holds a value.
  auto sent = co_await (client.send(std::move(r)) || watch_stall(t, stop));
  auto resp = std::get<0>(std::move(sent));

  // The recorded causes come before resp: a stall or a refusing callback also ends the request,
  // and its own error would hide the reason.
  if (t->stalled) co_return fail("下载卡住了（" + std::to_string(kStallLimit / 1s) + " 秒没有数据）");
  if (t->error) co_return fail(std::move(*t->error));
  if (!resp) {
    if (t->head_seen) co_return fail(std::move(resp.error()).wrap("下载中断"));
    co_return fail(std::move(resp.error()).wrap("连不上下载服务器"));
  }
  if (resp->status < 200 || resp->status > 299) co_return fail("下载服务器返回 " + http_status_text(resp->status));
  // Closed before the file is accepted, because a write error may surface only at close.
  if (auto closed = t->part.close(); !closed) co_return fail(std::move(closed.error()));
  // Only a short body gets here, as on_body has already refused a longer one.
  if (t->count != t->file.size)
    co_return fail("下载不完整（" + std::to_string(t->count) + " / " + std::to_string(t->file.size) + " 字节）");
  auto digest = t->sha.finish();
  if (!digest) co_return fail(std::move(digest.error()));
  if (*digest != t->file.sha256) co_return fail("校验不符");
  ::unlinkat(t->dir, t->file.sha256.c_str(), 0);
  if (::renameat(t->dir, t->part_name.c_str(), t->dir, t->file.sha256.c_str()) != 0)
    co_return fail(Error::io_errno(errno));
  // Tells download_checked that no part file is left to unlink.
  t->part_name.clear();
  co_return Status{};
}

}  // namespace

Task<Status> download_checked(CheckedFile file, int dir, PartFileMaker make_part, CountProgress progress,
                              std::shared_ptr<std::atomic<bool>> stop) {
  auto t = std::make_shared<Transfer>();
  t->dir = dir;
  t->file = std::move(file);
  t->make_part = std::move(make_part);
  t->progress = std::move(progress);
  // The watch needs a flag to stop the request with, even when the caller passed none.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  auto done = co_await transfer(t, std::move(stop));
  t->part.reset();
  if (!t->part_name.empty()) ::unlinkat(t->dir, t->part_name.c_str(), 0);
  co_return done;
}

}  // namespace velto
