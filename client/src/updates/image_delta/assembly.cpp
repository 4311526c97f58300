/*
 * Builds an image file out of pieces already on disk plus ranged downloads. assemble_delta first
 * has prepare_dpart and reuse_local_chunks fill a part file and flag the chunks it holds, then
 * group_missing_chunks turns the unflagged ones into ranges. Workers claim those ranges through a
 * shared counter in DeltaJob, check each chunk and write it at its own offset. The coordinator
 * collects one status from each worker, reports progress and passes on a stop. The flags have to
 * be final before the first worker starts, and the last worker has to end before the part file is
 * hashed and renamed.
 */
#include "updates/image_delta/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "updates/autoupdate/download.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/page_text.hpp"
#include "util/sync.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

// Up to this many bytes that are already in the part file are downloaded again to save a separate
// request.
constexpr std::uint64_t kMaxGap = 256 << 10;
constexpr std::uint64_t kMaxRange = 8 << 20;
constexpr std::size_t kMaxWorkers = 6;
// Tries for one range in total, the first included. kRefetches below counts only the extra fetches
// of a single chunk after its first failed check.
constexpr int kAttempts = 4;
constexpr int kRefetches = 2;
// Ticks are real time, as the downloader's: the test time scale only shortens pauses.
constexpr auto kTick = std::chrono::milliseconds(250);

std::uint64_t chunk_end(const Chunk& c) { return c.offset + c.length; }
// The part of a chunk that its hash covers: a grain's marker and padding are left out.
std::uint64_t payload_length(const Chunk& c) { return c.grain ? c.grain_len : c.length; }

// The bytes of `c` around a payload: the new manifest's marker and zero padding for
// a grain, the payload itself for a plain chunk.
std::string chunk_bytes(const Chunk& c, std::string_view payload) {
  if (!c.grain) return std::string(payload);
  std::string b(c.length, '\0');
  // Little-endian, with the lba in bytes 0 to 7 and the payload length in bytes 8 to 11, which is
  // the layout chunk_matches reads back.
  for (int i = 0; i < 8; ++i) b[i] = char(c.lba >> (8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = char(c.grain_len >> (8 * i));
  std::memcpy(b.data() + kGrainMarkerSize, payload.data(), payload.size());
  return b;
}

// A SHA-256 digest is already evenly spread, so its leading bytes serve as the bucket hash.
// Equality still compares all 32 bytes.
struct HashKey {
  std::size_t operator()(const std::array<unsigned char, 32>& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// One assembly's state, shared by the coordinator and its workers.
struct DeltaJob : Inbox<Status> {
  HttpClient client = download_client();
  std::string url;
  fs::path dpart;
  std::shared_ptr<const ChunkManifest> manifest;
  std::vector<char> done;  // read-only once the workers run
  std::vector<ChunkRange> ranges;
  // progress starts at the reused bytes and drives the page's report, while downloaded grows only
  // by bodies that arrived in full.
  std::atomic<std::uint64_t> progress{0}, downloaded{0};
  std::atomic<std::uint32_t> requests{0}, refetched{0};
  // Index of the next range to claim. It runs past the end of ranges once they are used up, which
  // is how workers know to finish.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
};

// One ranged request; the body grows with what arrives, never past the range.
Task<Result<std::string>> fetch_range(DeltaJob& job, std::uint64_t first, std::uint64_t last) {
  ++job.requests;
  std::string body;
  // Both ends are inclusive, so first 100 and last 199 ask for 100 bytes.
  auto st = co_await fetch_range_into(
      job.client, job.url, first, last - first + 1, [&job] { return job.stop.load(); }, job.progress,
      [&body](std::string_view piece, std::uint64_t) {
        body.append(piece);
        return Status{};
      });
  if (!st) co_return fail(std::move(st.error()));
  co_return body;
}

// Takes ranges until none is left or a stop is set. Each worker opens its own descriptor, and its
// shared_ptr keeps the job alive for as long as it runs.
Task<Status> delta_worker(std::shared_ptr<DeltaJob> job) {
  auto f = open_regular(job->dpart, O_WRONLY);
  if (!f) co_return fail(std::move(f.error()));
  const auto& chunks = job->manifest->chunks;
  for (;;) {
    std::size_t index = job->next.fetch_add(1);
    // A stopped worker ends with success, so the coordinator must remember by itself that it was a
    // stop.
    if (index >= job->ranges.size() || job->stop.load()) co_return Status{};
    auto [first, last] = job->ranges[index];
    const std::uint64_t start = chunks[first].offset;
    Result<std::string> body;
    for (int failures = 0;;) {
      body = co_await fetch_range(*job, start, chunk_end(chunks[last]) - 1);
      if (body) break;
      if (++failures >= kAttempts || job->stop.load()) co_return fail(std::move(body.error()));
      // Pauses 2, 4 and 8 seconds after the first three failures; the fourth ends the worker.
      co_await sleep_for(std::chrono::seconds(1 << failures));
    }
    job->downloaded += body->size();
    for (std::size_t j = first; j <= last; ++j) {
      const Chunk& c = chunks[j];
      // A merged range can span chunks that were reused. Their bytes are in the part file already,
      // so the downloaded copy is ignored.
      if (job->done[j]) continue;
      // With start 1000, a chunk at offset 1500 of length 200 is bytes 500 to 699 of the body.
      std::string_view bytes = std::string_view(*body).substr(c.offset - start, c.length);
      std::string again;
      for (int refetches = 0; !chunk_matches(c, bytes); ++refetches) {
        if (refetches >= kRefetches || job->stop.load())
          co_return fail(page_text("be.delta.chunk", "第 {n} 块下载后校验失败", {{"n", j}}));
        ++job->refetched;
        auto r = co_await fetch_range(*job, c.offset, chunk_end(c) - 1);
        if (!r) co_return fail(std::move(r.error()));
        job->downloaded += r->size();
        again = std::move(*r);
        // bytes is only a view, so again is declared outside the loop to keep the refetched data
        // alive for the next check and the write.
        bytes = again;
      }
      // Writing at an explicit offset lets the workers fill the file in any order.
      auto st = co_await on_blocking([&] { return write_all(f->get(), bytes, c.offset); });
      if (!st) co_return st;
    }
  }
}

// Keeps the .dpart file for a resume when it is a regular file of the image's size;
// otherwise makes it anew at that size (whatever was in its place, a link included,
// is removed, never followed). True when it is resumed.
Result<bool> prepare_dpart(const fs::path& dpart, std::uint64_t size) {
  struct stat st{};
  // The right size proves nothing about the contents, because a new file gets its full size at
  // once. A resumed file still has each chunk hashed by reuse_local_chunks.
  if (::lstat(dpart.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size) return true;
  auto f = create_fresh(dpart, O_WRONLY, 0666);
  if (!f) return fail(std::move(f.error()));
  if (::ftruncate(f->get(), off_t(size)) != 0) return fail_errno(errno);
  if (auto st = f->close(); !st) return fail(std::move(st.error()));
  return false;
}

}  // namespace

fs::path delta_part_path(const fs::path& dest) { return fs::path(dest).replace_extension("dpart"); }

// Needs chunks in ascending offset order and one done flag for each chunk.
std::vector<ChunkRange> group_missing_chunks(const std::vector<Chunk>& chunks, const std::vector<char>& done) {
  std::vector<ChunkRange> ranges;
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    if (done[j]) continue;
    if (!ranges.empty()) {
      auto& [f, l] = ranges.back();
      // With 100 KiB chunks, missing 1 and 4 leave a gap of 200 KiB and merge into (1, 4), while
      // missing 0 and 4 leave 300 KiB and stay apart. The size limit is tested only when merging,
      // so a single chunk always gets a range.
      if (chunks[j].offset - chunk_end(chunks[l]) <= kMaxGap && chunk_end(chunks[j]) - chunks[f].offset <= kMaxRange) {
        l = j;
        continue;
      }
    }
    ranges.emplace_back(j, j);
  }
  return ranges;
}

Result<std::pair<std::vector<char>, std::uint64_t>> reuse_local_chunks(const fs::path& dpart, bool resume,
                                                                       const std::vector<Chunk>& chunks,
                                                                       const Seed* seed) {
  auto out = open_regular(dpart, O_RDWR);
  if (!out) return fail(std::move(out.error()));
  std::vector<char> done(chunks.size(), 0);
  std::uint64_t reused = 0;
  std::string buf;
  if (resume) {
    for (std::size_t j = 0; j < chunks.size(); ++j) {
      buf.resize(chunks[j].length);
      auto n = read_at(out->get(), buf.data(), buf.size(), chunks[j].offset);
      if (!n) return fail(std::move(n.error()));
      if (*n == buf.size() && chunk_matches(chunks[j], buf)) {
        done[j] = 1;
        reused += chunks[j].length;
      }
    }
  }
  if (!seed) return std::pair(std::move(done), reused);

  // Payload hash -> (payload offset, payload length) in the seed; the first one stays.
  std::unordered_map<std::array<unsigned char, 32>, std::pair<std::uint64_t, std::uint64_t>, HashKey> payloads;
  // Keyed by the payload's hash without the marker, so a grain is found even when its lba differs
  // between the two images.
  for (const Chunk& c : seed->manifest.chunks)
    payloads.try_emplace(c.hash, c.grain ? c.offset + kGrainMarkerSize : c.offset, payload_length(c));
  auto in = open_regular(seed->ova, O_RDONLY, 0, Links::Follow);
  if (!in) return fail(std::move(in.error()));
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return fail_errno(errno);
  const std::uint64_t seed_size = std::uint64_t(st.st_size);

  for (std::size_t j = 0; j < chunks.size(); ++j) {
    const Chunk& c = chunks[j];
    if (done[j]) continue;
    auto it = payloads.find(c.hash);
    if (it == payloads.end()) continue;
    auto [at, len] = it->second;
    // Testing len against the file size first keeps the subtraction from wrapping. In a seed of
    // 1000 bytes, a payload of 300 at 800 is skipped because 800 > 700.
    if (len != payload_length(c) || len > seed_size || at > seed_size - len) continue;
    buf.resize(len);
    auto n = read_at(in->get(), buf.data(), buf.size(), at);
    if (!n) return fail(std::move(n.error()));
    if (*n != len) continue;
    std::string bytes = chunk_bytes(c, buf);
    // The seed file may no longer match its own manifest, so the rebuilt chunk is checked against
    // the new one. A mismatch just leaves the chunk to be downloaded.
    if (!chunk_matches(c, bytes)) continue;
    if (auto w = write_all(out->get(), bytes, c.offset); !w) return fail(std::move(w.error()));
    done[j] = 1;
    reused += c.length;
  }
  return std::pair(std::move(done), reused);
}

Task<Result<DeltaCounters>> assemble_delta(fs::path dest, std::shared_ptr<const ChunkManifest> manifest,
                                           const Seed& seed, std::string expected_sha256, std::string url,
                                           DeltaProgress on_progress, std::function<bool()> should_stop) {
  if (!sha256_equal(manifest->sha256, expected_sha256))
    co_return fail(page_text("be.delta.other_file", "分块清单对应的文件和要安装的文件不一致"));
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    auto digest = co_await sha256_file(dest);
    if (!digest) co_return fail(std::move(digest.error()));
    // The image is already in place, so the counters stay zero and no progress is reported.
    if (sha256_equal(*digest, expected_sha256)) co_return DeltaCounters{};
  }
  if (dest.has_parent_path())
    if (auto st = co_await ensure_dir_async(dest.parent_path()); !st) co_return fail(std::move(st.error()));

  auto job = std::make_shared<DeltaJob>();
  job->url = std::move(url);
  job->dpart = delta_part_path(dest);
  job->manifest = manifest;
  const std::uint64_t size = manifest->size;
  Result<std::pair<std::vector<char>, std::uint64_t>> local;
  try {
    local = co_await on_blocking([&]() -> Result<std::pair<std::vector<char>, std::uint64_t>> {
      auto resume = prepare_dpart(job->dpart, size);
      if (!resume) return fail(std::move(resume.error()));
      return reuse_local_chunks(job->dpart, *resume, manifest->chunks, &seed);
    });
  } catch (...) {
    co_return fail(page_text("be.delta.reuse_thread", "本地复用线程出错：{err}",
                             {{"err", exception_text(std::current_exception())}}));
  }
  if (!local) co_return fail(std::move(local.error()));
  DeltaCounters counters;
  counters.reused = local->second;
  job->done = std::move(local->first);
  job->progress = counters.reused;
  on_progress(std::min(counters.reused, size), size);
  if (should_stop()) co_return fail(download_cancelled());

  job->ranges = group_missing_chunks(manifest->chunks, job->done);
  // When everything was found locally this is 0: no worker starts, the loop below is skipped and
  // the file goes straight to the digest check.
  const std::size_t workers = std::min(job->ranges.size(), kMaxWorkers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Pushes exactly one status for each worker, also when it threw; the loop below counts on that
    // to end.
    asio::co_spawn(task_executor(), delta_worker(job), [job](std::exception_ptr ep, Status st) {
      if (ep) st = fail(page_text("be.dl.thread", "下载线程出错：{err}", {{"err", exception_text(ep)}}));
      job->push(std::move(st));
    });
  }

  std::size_t ended = 0;
  std::optional<Error> first_error;
  bool stopped = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  // Runs until each worker has ended, even after an error or a stop, so that no late write can
  // reach the part file after this function returns.
  while (ended < workers) {
    for (auto& st : job->take()) {
      ++ended;
      if (st) continue;
      job->stop = true;
      // Later errors are dropped, as the first one made the others stop.
      if (!first_error) first_error = std::move(st.error());
    }
    if (ended == workers) break;
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + kTick;
      if (!stopped && should_stop()) {
        stopped = true;
        job->stop = true;
      } else if (!stopped) {
        on_progress(std::min(job->progress.load(), size), size);
      }
      // Goes round again without waiting, to pick up workers that ended during the callback.
      continue;
    }
    timer.expires_at(next_tick);
    co_await (job->wake.wait() || timer.async_wait(asio::use_awaitable));
  }
  // A stop takes precedence over a worker's error that came in around the same time.
  if (stopped) co_return fail(download_cancelled());
  if (first_error)
    co_return fail(std::move(*first_error)
                       .wrap(page_text("be.delta.failed", "增量下载失败（已完成的块保留在 .dpart 里，可续传）")));
  on_progress(size, size);

  auto digest = co_await sha256_file(job->dpart);
  if (!digest) co_return fail(std::move(digest.error()));
  if (!sha256_equal(*digest, expected_sha256)) {
    // Each chunk matched the manifest, so a resume would accept them all and fail here again.
    // Removing the file breaks that loop.
    fs::remove(job->dpart, ec);
    co_return fail(
        page_text("be.delta.whole_digest", "增量重组后整包校验失败（SHA-256 不一致），已删除，请改用整包下载"));
  }
  // Both names are in the same folder, so the rename replaces an outdated file at dest in one
  // step.
  fs::rename(job->dpart, dest, ec);
  if (ec) co_return fail(Error::io(ec));
  counters.downloaded = job->downloaded;
  counters.requests = job->requests;
  counters.refetched = job->refetched;
  co_return counters;
}

}  // namespace velto
