// Throughput of the shell helpers that run often or on large inputs: log
// redaction, state save and load, and the file digest.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

using namespace velto;

namespace {

// A data folder of its own for the whole run.
struct BenchDir {
  fs::path path;
  BenchDir() {
    // mkdtemp replaces the six X's in this buffer, so the template is a mutable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("VELTO_DATA_DIR", path.c_str(), 1);
  }
  ~BenchDir() { fs::remove_all(path); }
};
BenchDir& bench_dir() {
  // The folder is made and VELTO_DATA_DIR set on the first call, then removed when the program
  // exits normally. A benchmark that saves or loads state must call this before its first
  // save_state.
  static BenchDir d;
  return d;
}

State sample_state(int vms) {
  State s;
  s.server_url = "https://api.example";
  s.email = "user@example.com";
  for (int i = 0; i < vms; ++i) {
    VmEntry v;
    // Ids count up from eight digits: the third VM gets "10000002" and the machine name
    // "VELTO-10000002".
    v.id = std::to_string(10000000 + i);
    v.name = "虚拟机 " + std::to_string(i);
    v.machine = "VELTO-" + v.id;
    v.fwd_upstreams = {"gw1.example:443#a", "gw2.example:443#b"};
    v.core_routes = {"direct", "relay", "alt"};
    v.lan = {LanService{"l", "nas", "192.168.1.2", 445, 4445, true}};
    s.vms.push_back(v);
  }
  return s;
}

void BM_RedactMessage(benchmark::State& st) {
  const std::string msg =
      "连接 gateway 203.0.113.7:443 成功 device=123e4567-e89b-42d3-a456-426614174000 "
      "token=" + std::string(64, 'a') + " 用时 120ms";
  for (auto _ : st) benchmark::DoNotOptimize(redact_message(msg));
  // size() counts UTF-8 bytes, so each Chinese character weighs three in the throughput.
  st.SetBytesProcessed(int64_t(st.iterations() * msg.size()));
}
BENCHMARK(BM_RedactMessage);

void BM_SaveState(benchmark::State& st) {
  bench_dir();
  State s = sample_state(int(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(save_state(s));
}
BENCHMARK(BM_SaveState)->Arg(1)->Arg(20)->UseRealTime();  // waits for fsync

void BM_LoadState(benchmark::State& st) {
  // The state is saved once outside the timed loop, so the iterations measure load_state alone.
  bench_dir();
  (void)save_state(sample_state(int(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(load_state());
}
BENCHMARK(BM_LoadState)->Arg(1)->Arg(20);

void BM_Sha256File(benchmark::State& st) {
  const fs::path file = bench_dir().path / "digest.bin";
  {
    // The inner scope closes the stream, which flushes all 64 chunks of 1 MiB before the file is
    // hashed.
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << chunk;
  }
  for (auto _ : st) benchmark::DoNotOptimize(block_on(sha256_file(file)));
  // One iteration digests 64 << 20 = 67,108,864 bytes.
  st.SetBytesProcessed(int64_t(st.iterations()) * (64 << 20));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime();  // runs on the blocking pool

}  // namespace
