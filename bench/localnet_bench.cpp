// The network's yardstick: four validator processes on loopback (the
// localnet program with the explorer, default consensus timings), loaded as
// clients load it: pre-signed toy-service transactions posted to every
// validator's explorer submission route at a fixed total rate (the sweep:
// 1k, 2k, 5k, 7.5k, 10k and 20k per second, the argument) or back to back
// (argument 0). Each step starts a fresh network. Reported per step:
//
// - committed transactions per second (validator 0's "tx_count" over the
//   measured window) and the offered and sent rates;
// - p50 and p99 submit-to-commit latency of every transaction the route
//   accepted in the window: from its post to the first read of its block
//   through validator 0's explorer ("uncommitted" when the percentile falls
//   on transactions still not committed a grace period after the load);
// - block interval and transactions per block over the window;
// - refused submissions (answers 503) and failed ones (other answers or
//   none);
// - each node's peak resident memory and CPU (percent of one core);
// - the ratio of committed per second to the limit that signature checks
//   set on this machine, measured in the same run: every transaction is
//   checked by each of the four validators, so the limit is processors x
//   single-core verify rate / 4.
//
// Environment: LOCALNET_BENCH_SECONDS (measured window per step, default
// 15), LOCALNET_BENCH_WARMUP (load before the window, default 3),
// LOCALNET_BENCH_GRACE (longest wait for the window's transactions after the
// load, default 5), LOCALNET_BENCH_CONNECTIONS (per node, default 32),
// LOCALNET_BENCH_BACK_TO_BACK (pre-signed transactions per second and node
// for the back-to-back step, default 8000), LOCALNET_BENCH_PORTS ("LOW-HIGH",
// where the step's ports are picked; default from 20000 up to the kernel's
// ephemeral range), LOCALNET_BENCH_LOG (the nodes' log filter, default
// "warn"), LOCALNET_BENCH_TXS_BLOCK_LIMIT (the consensus configuration's
// block limit; default the configuration's own), LOCALNET_BENCH_LOGS (a directory that keeps each step's node logs
// as offered-<rate>-node<i>.log). Run by hand; scripts/bench.sh prints the
// sweep.

#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "localnet/harness.h"
#include "localnet_load.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using localnet_bench::Clock;

constexpr std::size_t VALIDATORS = 4;

double env_or(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// `count` consecutive free ports from LOCALNET_BENCH_PORTS ("LOW-HIGH"), or
// from the tests' default range.
std::uint16_t port_range(std::size_t count) {
  const char* text = std::getenv("LOCALNET_BENCH_PORTS");
  if (!text || !*text) return localnet::free_port_range(count);
  unsigned low = 0, high = 0;
  if (std::sscanf(text, "%u-%u", &low, &high) != 2 || high > 65535 || low == 0 || high < low + count) {
    throw std::runtime_error(std::string("LOCALNET_BENCH_PORTS is not LOW-HIGH with room for the ports: ") + text);
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<unsigned> start(low, static_cast<unsigned>(high - count));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto first = start(random);
    bool all_free = true;
    for (std::size_t i = 0; i < count && all_free; ++i) {
      all_free = tarvel_testing::port_is_free(static_cast<std::uint16_t>(first + i));
    }
    if (all_free) return static_cast<std::uint16_t>(first);
  }
  throw std::runtime_error(std::string("no free ports in LOCALNET_BENCH_PORTS ") + text);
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

// A process's peak resident memory so far, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

// Signature checks per second on one thread, over the transactions a load
// is made of; measured once per run, before the first network starts.
double verify_rate() {
  static const double rate = [] {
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
  }();
  return rate;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The q-quantile of sorted latencies, where a negative value stands for a
// transaction never seen committed (sorted last): -1 when q falls there.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[at];
}

std::string seconds_text(double s) {
  if (s < 0) return "uncommitted";
  char out[32];
  std::snprintf(out, sizeof out, "%.3f s", s);
  return out;
}

void print_header() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  std::printf("%-9s %9s %9s %10s %11s %11s %9s %8s %9s %8s %12s %7s\n", "offered/s", "sent/s", "committed/s",
              "p50", "p99", "block ms", "tx/block", "refused", "failed", "peak MiB", "limit tx/s", "ratio");
}

void BM_LocalnetSweep(benchmark::State& state) {
  const double total_rate = static_cast<double>(state.range(0));
  const double seconds = env_or("LOCALNET_BENCH_SECONDS", 15);
  const double warmup = env_or("LOCALNET_BENCH_WARMUP", 3);
  const double grace = env_or("LOCALNET_BENCH_GRACE", 5);
  const auto connections = static_cast<std::size_t>(env_or("LOCALNET_BENCH_CONNECTIONS", 32));
  const double back_to_back = env_or("LOCALNET_BENCH_BACK_TO_BACK", 8000);
  const double node_rate = total_rate / static_cast<double>(VALIDATORS);
  const double block_limit = env_or("LOCALNET_BENCH_TXS_BLOCK_LIMIT", 0);
  const char* log_env = std::getenv("LOCALNET_BENCH_LOG");
  const std::string log_filter = log_env != nullptr ? log_env : "warn";
  const double verify = verify_rate();

  for (auto _ : state) {
    // The loads, signed before any node runs.
    const auto per_node = static_cast<std::size_t>(std::ceil((node_rate > 0 ? node_rate : back_to_back) *
                                                             (warmup + seconds))) + 1;
    std::vector<std::vector<localnet_bench::Submission>> loads(VALIDATORS);
    {
      std::vector<std::thread> signers;
      for (std::size_t i = 0; i < VALIDATORS; ++i) {
        signers.emplace_back([&, i] {
          loads[i] = localnet_bench::presigned(i, per_node, std::max<std::size_t>(1, processors() / VALIDATORS));
        });
      }
      for (auto& s : signers) s.join();
    }

    tarvel_testing::TempDir dir("localnet-bench");
    localnet::NetworkOptions network;
    network.validators = VALIDATORS;
    network.default_timings = true;
    network.explorer = true;
    if (block_limit > 0) network.txs_block_limit = static_cast<std::uint32_t>(block_limit);
    const auto ports = port_range(3 * VALIDATORS);
    network.peer_port = ports;
    network.api_port = static_cast<std::uint16_t>(ports + VALIDATORS);
    network.public_api_port = static_cast<std::uint16_t>(ports + 2 * VALIDATORS);
    const auto public_port = [&](std::size_t i) { return static_cast<std::uint16_t>(*network.public_api_port + i); };
    std::vector<std::unique_ptr<localnet::NodeProcess>> nodes;
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      localnet::NodeOptions options;
      options.network = network;
      options.index = i;
      options.database = dir.path() / ("node" + std::to_string(i) + ".db");
      nodes.push_back(std::make_unique<localnet::NodeProcess>(options, dir.path() / ("node" + std::to_string(i) + ".log"),
                                                              log_filter));
    }
    const auto api0 = localnet::api_port(network, 0);
    const bool ready = localnet::wait_until(
        [&] {
          for (std::size_t i = 0; i < VALIDATORS; ++i) {
            const auto v = localnet::view(localnet::api_port(network, i));
            if (!v || v->consensus_status != "active" || v->peer_keys.size() + 1 < VALIDATORS) return false;
          }
          const auto v = localnet::view(api0);
          return v && v->height > 0;
        },
        120s);
    if (!ready) {
      state.SkipWithError("the localnet did not become active");
      break;
    }

    localnet_bench::BlockWatch watch(public_port(0));
    const auto start = Clock::now() + 200ms;
    const auto window = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto end = window + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<localnet_bench::LoadFeed>> feeds;
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      feeds.push_back(
          std::make_unique<localnet_bench::LoadFeed>(public_port(i), loads[i], node_rate, connections, start, end));
    }

    // The benchmark's own clock: the window is a span of time by design.
    std::this_thread::sleep_until(window);
    const auto first = localnet::view(api0);
    const auto first_at = Clock::now();
    std::vector<double> cpu_before;
    for (const auto& node : nodes) cpu_before.push_back(cpu_seconds(node->pid()));
    std::this_thread::sleep_until(end);
    const auto last = localnet::view(api0);
    const auto last_at = Clock::now();
    const double elapsed = seconds_between(first_at, last_at);
    std::vector<double> cpu;
    for (std::size_t i = 0; i < nodes.size(); ++i) cpu.push_back(cpu_seconds(nodes[i]->pid()) - cpu_before[i]);
    for (auto& feed : feeds) feed->join();
    // What the window's load left in the pools gets its chance to commit.
    localnet::wait_until(
        [&] {
          const auto v = localnet::view(api0);
          return v && v->tx_pool_size == 0;
        },
        std::chrono::milliseconds(static_cast<long>(grace * 1000)));
    watch.stop();
    std::vector<double> peak;
    for (const auto& node : nodes) peak.push_back(peak_rss_mib(node->pid()));
    for (const auto& node : nodes) {
      (void)localnet::http(node->api_port(), "POST", "/api/system/v1/shutdown");
    }
    for (const auto& node : nodes) node->wait_exit(60s);
    if (const char* keep = std::getenv("LOCALNET_BENCH_LOGS")) {
      std::filesystem::create_directories(keep);
      for (std::size_t i = 0; i < VALIDATORS; ++i) {
        const auto name = "offered-" + std::to_string(static_cast<long>(total_rate)) + "-node" + std::to_string(i) + ".log";
        std::filesystem::copy_file(dir.path() / ("node" + std::to_string(i) + ".log"), std::filesystem::path(keep) / name,
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    if (!first || !last) {
      state.SkipWithError("a validator stopped answering");
      break;
    }

    // Every transaction sent in the window: its answer, and for accepted
    // ones the time to its block.
    std::unordered_map<std::string, Clock::time_point> committed_at;
    committed_at.reserve(watch.commits().size());
    for (const auto& c : watch.commits()) committed_at.emplace(c.hash, c.at);
    std::size_t sent = 0, refused = 0, failed = 0, uncommitted = 0;
    std::vector<double> latencies;
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      const auto& outcome = feeds[i]->outcome();
      for (std::size_t k = 0; k < outcome.status.size(); ++k) {
        if (outcome.status[k] == 0 || outcome.sent[k] < window || outcome.sent[k] >= end) continue;
        ++sent;
        if (outcome.status[k] == 503) {
          ++refused;
        } else if (outcome.status[k] != 200) {
          ++failed;
        } else if (const auto found = committed_at.find(loads[i][k].hash); found != committed_at.end()) {
          latencies.push_back(seconds_between(outcome.sent[k], found->second));
        } else {
          ++uncommitted;
        }
      }
    }
    std::sort(latencies.begin(), latencies.end());
    latencies.insert(latencies.end(), uncommitted, -1.0);

    const double committed = static_cast<double>(last->tx_count - first->tx_count);
    const double blocks = static_cast<double>(last->height - first->height);
    const double tx_per_s = committed / elapsed;
    const double cores = static_cast<double>(processors());
    const double limit = cores * verify / static_cast<double>(VALIDATORS);
    const double p50 = quantile(latencies, 0.50);
    const double p99 = quantile(latencies, 0.99);
    const double block_ms = blocks > 0 ? 1000 * elapsed / blocks : 0;
    const double per_block = blocks > 0 ? committed / blocks : 0;
    const double peak_max = *std::max_element(peak.begin(), peak.end());

    state.counters["offered_tx/s"] = total_rate;
    state.counters["sent_tx/s"] = static_cast<double>(sent) / seconds;
    state.counters["committed_tx/s"] = tx_per_s;
    state.counters["p50_s"] = p50;
    state.counters["p99_s"] = p99;
    state.counters["block_ms"] = block_ms;
    state.counters["tx/block"] = per_block;
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["uncommitted"] = static_cast<double>(uncommitted);
    state.counters["peak_rss_mib"] = peak_max;
    state.counters["verify/s_1core"] = verify;
    state.counters["processors"] = cores;
    state.counters["limit_tx/s"] = limit;
    state.counters["ratio"] = tx_per_s / limit;
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      state.counters["peak_rss_mib_node" + std::to_string(i)] = peak[i];
      state.counters["cpu%_node" + std::to_string(i)] = 100 * cpu[i] / elapsed;
    }

    print_header();
    char offered[32];
    std::snprintf(offered, sizeof offered, "%.0f", total_rate);
    std::printf("%-9s %9.0f %11.0f %10s %11s %11.0f %9.1f %8zu %9zu %8.0f %12.0f %7.3f\n",
                total_rate > 0 ? offered : "max", static_cast<double>(sent) / seconds, tx_per_s,
                seconds_text(p50).c_str(), seconds_text(p99).c_str(), block_ms, per_block, refused, failed, peak_max,
                limit, tx_per_s / limit);
    std::printf("          CPU %% of a core per node:");
    for (const double c : cpu) std::printf(" %.0f", 100 * c / elapsed);
    std::printf("; peak MiB per node:");
    for (const double p : peak) std::printf(" %.0f", p);
    std::printf("; accepted but uncommitted: %zu\n", uncommitted);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_LocalnetSweep)
    ->ArgName("offered")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(7500)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
