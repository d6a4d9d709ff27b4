/*
 * Signs transactions ahead of time, posts them from several threads and polls for blocks to time
 * when each hash appears. The feed keeps the signed list by reference, so that list must outlive
 * its threads. Those threads share one atomic counter and write only the slots they claim, so the
 * outcome needs no lock. The block watcher appends from a single thread. Both classes start their
 * threads in the constructor, so results may be read only after join or stop.
 */
#include "localnet_load.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "localnet/network.h"

namespace localnet_bench {

namespace {

using tarvel_api::testing::HttpClient;

constexpr char SUBMIT[] = "/api/explorer/v1/transactions";
constexpr std::uint16_t NO_ANSWER = 1;

std::unique_ptr<HttpClient> connect(std::uint16_t port) {
  try {
    return std::make_unique<HttpClient>(port);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::vector<Submission> presigned(std::size_t index, std::size_t count, std::size_t threads) {
  std::vector<Submission> out(count);
  // At most one thread per started thousand: 2500 transactions with 8 threads asked for use 3.
  // Zero threads becomes 1.
  threads = std::max<std::size_t>(1, std::min(threads, count / 1000 + 1));
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Transaction k of the load is the same whichever thread signs it.
      const std::size_t from = count * t / threads;
      // Neighbouring ranges share a bound, so none overlap: 2500 over 3 threads gives 0 to 833,
      // 833 to 1666 and 1666 to 2500.
      const std::size_t to = count * (t + 1) / threads;
      const auto txs = localnet::signed_load(index, to - from, from);
      for (std::size_t k = from; k < to; ++k) {
        out[k].body = R"({"tx_body":")" + txs[k - from].raw().to_hex() + R"("})";
        out[k].hash = txs[k - from].object_hash().to_hex();
      }
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

LoadFeed::LoadFeed(std::uint16_t port, const std::vector<Submission>& load, double rate, std::size_t connections,
                   Clock::time_point start, Clock::time_point end)
    : port_(port), load_(load), rate_(rate), start_(start), end_(end) {
  // Sized before any thread starts, because the threads write by index and a later resize could
  // move the slots.
  outcome_.sent.resize(load.size());
  outcome_.status.resize(load.size());
  for (std::size_t i = 0; i < connections; ++i) threads_.emplace_back([this] { run(); });
}

LoadFeed::~LoadFeed() { join(); }

void LoadFeed::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void LoadFeed::run() {
  std::unique_ptr<HttpClient> client;
  for (;;) {
    const std::size_t k = next_.fetch_add(1);
    if (k >= load_.size()) return;
    if (rate_ > 0) {
      // At a rate of 100, transaction 250 is due 2.5 seconds after the start, however slow earlier
      // answers were.
      const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(k) / rate_));
      if (due >= end_) return;
      // Pacing of an open-loop load, not a synchronisation.
      std::this_thread::sleep_until(due);
    } else {
      std::this_thread::sleep_until(start_);
    }
    const auto now = Clock::now();
    if (now >= end_) return;
    if (!client) client = connect(port_);
    std::optional<tarvel_api::testing::ClientResponse> answer;
    outcome_.sent[k] = now;
    if (client) answer = client->send("POST", SUBMIT, {{"Content-Type", "application/json"}}, load_[k].body);
    // A failed connection is recorded the same way as a missing answer, and the transaction is not
    // retried.
    outcome_.status[k] = answer ? static_cast<std::uint16_t>(answer->status) : NO_ANSWER;
    if (!answer) client.reset();
  }
}

BlockWatch::BlockWatch(std::uint16_t port) : port_(port) { thread_ = std::thread([this] { run(); }); }

BlockWatch::~BlockWatch() { stop(); }

void BlockWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BlockWatch::run() {
  std::unique_ptr<HttpClient> client;
  std::optional<std::uint64_t> next;
  while (!stop_) {
    if (!client) client = connect(port_);
    if (!client) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const std::string target =
        next ? "/api/explorer/v1/block?height=" + std::to_string(*next) : "/api/explorer/v1/blocks?count=1";
    const auto answer = client->send("GET", target);
    // Taken before parsing, so that parse time does not delay the commit time.
    const auto at = Clock::now();
    if (!answer) {
      client.reset();
      continue;
    }
    if (answer->status != 200) {
      // The next block is not there yet: ask again shortly, as a client
      // polling the explorer would.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_discarded()) continue;
    if (!next) {
      // The first answer only sets the starting height; its transactions are not recorded.
      next = json.at("range").at("end").get<std::uint64_t>();
      continue;
    }
    for (const auto& tx : json.value("txs", nlohmann::json::array())) {
      commits_.push_back(Commit{tx.at("tx_hash").get<std::string>(), at});
    }
    // Reached only after a block was read and parsed, so a failed request asks for the same height
    // again.
    ++*next;
  }
}

}  // namespace localnet_bench
