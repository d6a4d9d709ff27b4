#pragma once
// Offered load and commit watching for the localnet benchmark, from the
// outside as a client sees the network: pre-signed transactions posted to
// each validator's explorer submission route over keep-alive connections, at
// a fixed rate or back to back, with each answer's status and send time; and
// a watcher that reads every new block of one validator through the explorer
// and notes when each transaction hash was first seen committed.
//
// Both run on threads of their own between `start` and `stop`/`join`; their
// results are read after that, from one thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace localnet_bench {

using Clock = std::chrono::steady_clock;

// One transaction ready to post: the JSON body of the submission route and
// the hash the route answers with, in hex.
struct Submission {
  std::string body;
  std::string hash;
};

// `count` transactions of validator `index`'s load (see localnet::signed_load),
// signed on `threads` threads.
std::vector<Submission> presigned(std::size_t index, std::size_t count, std::size_t threads);

// What one validator's route answered. Slot k is the k-th transaction of the
// load; a slot never sent keeps status 0.
struct LoadOutcome {
  std::vector<Clock::time_point> sent;
  std::vector<std::uint16_t> status;  // HTTP status; 1: no answer
};

// Posts `load` to the explorer route on `port` over `connections`
// connections: transaction k at `start + k / rate` (late ones at once), or
// back to back for a rate of 0, until `end` or the load runs out.
class LoadFeed {
 public:
  LoadFeed(std::uint16_t port, const std::vector<Submission>& load, double rate, std::size_t connections,
           Clock::time_point start, Clock::time_point end);
  LoadFeed(const LoadFeed&) = delete;
  LoadFeed& operator=(const LoadFeed&) = delete;
  ~LoadFeed();

  // Waits for every connection's thread; then `outcome` is complete.
  void join();
  const LoadOutcome& outcome() const { return outcome_; }

 private:
  void run();

  std::uint16_t port_;
  const std::vector<Submission>& load_;
  double rate_;
  Clock::time_point start_;
  Clock::time_point end_;
  std::atomic<std::size_t> next_{0};
  LoadOutcome outcome_;
  std::vector<std::thread> threads_;
};

// A committed transaction: its hash and when its block was first read.
struct Commit {
  std::string hash;
  Clock::time_point at;
};

// Reads block after block from the explorer on `port`, starting above the
// height it finds, until `stop`.
class BlockWatch {
 public:
  explicit BlockWatch(std::uint16_t port);
  BlockWatch(const BlockWatch&) = delete;
  BlockWatch& operator=(const BlockWatch&) = delete;
  ~BlockWatch();

  // Ends the reading thread; then `commits` is complete.
  void stop();
  const std::vector<Commit>& commits() const { return commits_; }

 private:
  void run();

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<Commit> commits_;
  std::thread thread_;
};

}  // namespace localnet_bench
