// Both core configurations over long node lists: the host proxy's and one VM's,
// with every node naming a resolver of its own (each adds a DNS server, which
// once meant scanning every server added before it) and with all nodes sharing
// one. Google Benchmark fits the complexity over the sizes; it should read
// O(N).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostproxy/config.hpp"
#include "network/hostcore/config.hpp"

namespace {

using nlohmann::json;

// A resolver address of its own for each of up to 2^24 nodes, or one for all.
std::string resolver_of(std::int64_t i, bool distinct) {
  if (!distinct)
    return "udp://10.0.0.53:53";
  return "udp://10." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":53";
}

std::vector<velto::AirportNode> node_list(std::int64_t count, bool distinct) {
  json nodes = json::array();
  for (std::int64_t i = 0; i < count; ++i)
    nodes.push_back({{"id", i},
                     {"name", "node " + std::to_string(i)},
                     {"outbound",
                      {{"type", "vless"},
                       {"server", "n" + std::to_string(i) + ".example"},
                       {"server_port", 443},
                       {"uuid", "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b"}}},
                     {"dns", {resolver_of(i, distinct)}}});
  return velto::parse_airport_nodes(json{{"nodes", std::move(nodes)}});
}

void host_proxy(benchmark::State &state, bool distinct) {
  const auto nodes = node_list(state.range(0), distinct);
  const velto::HostProxySettings settings;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_proxy_config(nodes, 7899, {9090, "secret"}, "en0", {}, settings));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void vm_core(benchmark::State &state, bool distinct) {
  velto::CoreSpec spec;
  spec.port = 20000;
  spec.entry_port = 20001;
  spec.airport = velto::CoreAirport{
      .gateway_host = "gw",
      .nodes = velto::core_nodes_from(node_list(state.range(0), distinct)),
      .bind_interface = "en0",
      .gateway_port = 443};
  for (auto _ : state)
    benchmark::DoNotOptimize(build_core_config(spec, {9090, "secret"}));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_HostProxyDistinctResolvers(benchmark::State &state) {
  host_proxy(state, true);
}
void BM_HostProxySharedResolver(benchmark::State &state) {
  host_proxy(state, false);
}
void BM_VmCoreDistinctResolvers(benchmark::State &state) {
  vm_core(state, true);
}
void BM_VmCoreSharedResolver(benchmark::State &state) { vm_core(state, false); }

} // namespace

// 50,000 nodes of distinct resolvers took 445 s with the scan.
BENCHMARK(BM_HostProxyDistinctResolvers)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_HostProxySharedResolver)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_VmCoreDistinctResolvers)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_VmCoreSharedResolver)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
