// Committed transactions per second of four validator processes on
// loopback (the localnet program, default consensus timings), each fed
// back to back with pre-signed toy-service transactions; beside it, in the
// same run, the limit that signature checks set on this machine.
//
// After a warm-up, the committed count of validator 0 ("tx_count" of its
// system API) is read over LOCALNET_BENCH_SECONDS (default 60).
// LOCALNET_BENCH_RATE offers each node that many transactions per second
// instead of feeding it back to back (0, the default). Every
// transaction is checked once by each of the four validators (the load
// skips the origin's check, so the bound is conservative): the limit is
// processors x single-core verify rate / 4. Also reported: the ratio to the
// limit, the block interval, transactions per block and each process's CPU
// (percent of one core). Run by hand; scripts/bench.sh lists it.

#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localnet/harness.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t VALIDATORS = 4;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Signature checks per second on one thread, over the transactions a load
// is made of.
double verify_rate() {
  const auto txs = localnet::signed_load(9, 2000);
  std::size_t checked = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    for (const auto& tx : txs) {
      benchmark::DoNotOptimize(tarvel_crypto::verify(tx.raw().signature, tx.raw().payload, tx.raw().author));
    }
    checked += txs.size();
  }
  return static_cast<double>(checked) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LocalnetCommitted(benchmark::State& state) {
  const std::size_t seconds = env_or("LOCALNET_BENCH_SECONDS", 60);
  const std::size_t load = env_or("LOCALNET_BENCH_LOAD", 150000);
  const std::size_t rate = env_or("LOCALNET_BENCH_RATE", 0);
  for (auto _ : state) {
    tarvel_testing::TempDir dir("localnet-bench");
    localnet::NetworkOptions network;
    network.validators = VALIDATORS;
    network.default_timings = true;
    const auto ports = localnet::free_port_range(2 * VALIDATORS);
    network.peer_port = ports;
    network.api_port = static_cast<std::uint16_t>(ports + VALIDATORS);
    std::vector<std::unique_ptr<localnet::NodeProcess>> nodes;
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      localnet::NodeOptions options;
      options.network = network;
      options.index = i;
      options.database = dir.path() / ("node" + std::to_string(i) + ".db");
      options.load = load;
      options.load_rate = static_cast<double>(rate);
      nodes.push_back(std::make_unique<localnet::NodeProcess>(options, dir.path() / ("node" + std::to_string(i) + ".log"),
                                                              "warn"));
    }
    const auto port = localnet::api_port(network, 0);
    // Warm-up: all four active and committing transactions for a while.
    const bool warm = localnet::wait_until(
        [&] {
          for (std::size_t i = 0; i < VALIDATORS; ++i) {
            const auto v = localnet::view(localnet::api_port(network, i));
            if (!v || v->consensus_status != "active") return false;
          }
          const auto v = localnet::view(port);
          return v && v->tx_count > 0;
        },
        120s);
    if (!warm) {
      state.SkipWithError("the localnet did not start committing");
      break;
    }
    std::this_thread::sleep_for(10s);

    const auto first = localnet::view(port);
    std::vector<double> cpu_before;
    for (const auto& node : nodes) cpu_before.push_back(cpu_seconds(node->pid()));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto last = localnet::view(port);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> cpu;
    for (std::size_t i = 0; i < nodes.size(); ++i) cpu.push_back(cpu_seconds(nodes[i]->pid()) - cpu_before[i]);
    for (const auto& node : nodes) {
      (void)localnet::http(node->api_port(), "POST", "/api/system/v1/shutdown");
    }
    for (const auto& node : nodes) node->wait_exit(60s);
    if (!first || !last) {
      state.SkipWithError("a validator stopped answering");
      break;
    }

    const double committed = static_cast<double>(last->tx_count - first->tx_count);
    const double blocks = static_cast<double>(last->height - first->height);
    const double tx_per_s = committed / elapsed;
    const double verify = verify_rate();
    const double cores = static_cast<double>(processors());
    const double limit = cores * verify / static_cast<double>(VALIDATORS);
    state.counters["committed_tx/s"] = tx_per_s;
    state.counters["verify/s_1core"] = verify;
    state.counters["offered_tx/s"] = static_cast<double>(rate * VALIDATORS);
    state.counters["processors"] = cores;
    state.counters["limit_tx/s"] = limit;
    state.counters["ratio"] = tx_per_s / limit;
    state.counters["block_ms"] = blocks > 0 ? 1000 * elapsed / blocks : 0;
    state.counters["tx/block"] = blocks > 0 ? committed / blocks : 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      state.counters["cpu%_node" + std::to_string(i)] = 100 * cpu[i] / elapsed;
    }
    std::printf(
        "localnet: %.0f committed tx/s over %.0f s; verify %.0f/s on one core; %zu processors; limit %.0f tx/s; "
        "ratio %.3f; block interval %.0f ms; %.1f tx/block; CPU",
        tx_per_s, elapsed, verify, processors(), limit, tx_per_s / limit, blocks > 0 ? 1000 * elapsed / blocks : 0,
        blocks > 0 ? committed / blocks : 0);
    for (const double c : cpu) std::printf(" %.0f%%", 100 * c / elapsed);
    std::printf("\n");
  }
}
BENCHMARK(BM_LocalnetCommitted)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
