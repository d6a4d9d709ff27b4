#pragma once
// A node's dispatcher over test runtimes and a database, with the genesis
// and block sequences the blockchain builder drives, for the dispatcher and
// execution-context tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb_testing/memory_db.h"

namespace tarvel_test {

namespace mdb = tarvel_merkledb;
using tarvel_core_testing::Journal;
using tarvel_core_testing::LogCapture;
using tarvel_core_testing::TestRuntime;
using tarvel_core_testing::TestService;

inline tarvel::ArtifactId artifact(std::uint32_t runtime_id, std::string name) {
  return tarvel::ArtifactId::from_raw_parts(runtime_id, std::move(name), tarvel::Version{1, 0, 0, {}, {}});
}

inline tarvel::InstanceSpec spec(tarvel::InstanceId id, std::string name, tarvel::ArtifactId from) {
  return tarvel::InstanceSpec::from_raw_parts(id, std::move(name), std::move(from));
}

inline tarvel_crypto::KeyPair test_keypair() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// The u64 values of the list `name` of a service, through any access.
template <typename A>
std::vector<std::uint64_t> list_values(A access, const std::string& prefix, const std::string& name) {
  const auto list = mdb::get_list<std::uint64_t>(mdb::Prefixed<A>(prefix, std::move(access)), mdb::IndexAddress(name));
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < list.len(); ++i) out.push_back(*list.get(i));
  return out;
}

// Appends `value` to the calling service's list `name`.
inline void push(tarvel::ExecutionContext& context, const std::string& name, std::uint64_t value) {
  mdb::get_list<std::uint64_t>(context.service_data(), mdb::IndexAddress(name)).push(value);
}

// A method that appends `value` to "log" and succeeds.
inline TestService::CallWithArguments appends(std::uint64_t value) {
  return [value](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan) -> tarvel::CallResult {
    push(context, "log", value);
    return {};
  };
}

// A service's error with its code.
inline tarvel::ExecutionError service_error(std::uint8_t code, std::string text) {
  return tarvel::ExecutionError(tarvel::ErrorKind::service(code), std::move(text));
}

// A core error with a description.
inline tarvel::ExecutionError core_error(tarvel::CoreError code, std::string description) {
  return tarvel::with_description(code, std::move(description));
}

// Every change of a fork so far, flushed, as text: equal texts mean equal
// forks. Indexes only read through the fork carry no change.
inline std::string fork_digest(mdb::Fork& fork) {
  fork.flush();
  std::map<std::string, std::string> indexes;
  for (const auto& [address, changes] : fork.patch().changes()) {
    if (changes.data.empty() && !changes.cleared) continue;
    std::string rows = changes.cleared ? "cleared;" : "";
    for (const auto& [key, value] : changes.data) {
      rows += tarvel_crypto::hash(key).to_hex() + "=" + (value ? tarvel_crypto::hash(*value).to_hex() : "-") + ";";
    }
    indexes[address.name + "#" + (address.id ? std::to_string(*address.id) : "")] = rows;
  }
  std::string out;
  for (const auto& [name, rows] : indexes) out += name + ":" + rows + "\n";
  return out;
}

class Node {
 public:
  // Test runtimes under `runtime_ids`, sharing one journal; the dispatcher
  // is made by `start`, so tests can shape the runtimes first.
  explicit Node(std::vector<std::uint32_t> runtime_ids = {0},
                std::shared_ptr<mdb::Database> database = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>())
      : db(std::move(database)), blockchain(db, test_keypair(), tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(1).first) {
    for (auto id : runtime_ids) {
      auto [instance, state] = TestRuntime::create(id, journal);
      instances_.push_back(std::move(instance));
      runtimes[id] = std::move(state);
    }
  }

  TestRuntime::State& runtime(std::uint32_t id = 0) { return *runtimes.at(id); }
  TestService& service(tarvel::InstanceId id, std::uint32_t runtime_id = 0) {
    return runtime(runtime_id).services[id];
  }

  tarvel::Dispatcher& start() {
    dispatcher.emplace(blockchain, std::move(instances_));
    instances_.clear();
    return *dispatcher;
  }

  // The genesis sequence on one fork: artifacts, services, then
  // `start_builtin_instances`, merged.
  void genesis(const std::vector<tarvel::ArtifactId>& artifacts, const std::vector<tarvel::InstanceSpec>& services) {
    if (!dispatcher) start();
    auto fork = db->fork();
    for (const auto& a : artifacts) dispatcher->add_builtin_artifact(fork, a, {});
    for (const auto& s : services) ASSERT_TRUE(dispatcher->add_builtin_service(fork, s, {}).has_value());
    merge(dispatcher->start_builtin_instances(std::move(fork)));
  }

  // One block: `body` on its fork, the after-transactions step, the commit
  // with the runtimes' notification, then the merge.
  void block(const std::function<void(mdb::Fork&)>& body) {
    auto fork = db->fork();
    body(fork);
    dispatcher->after_transactions(fork);
    merge(dispatcher->commit_block_and_notify_runtimes(std::move(fork)));
  }

  void merge(mdb::Patch patch) { ASSERT_TRUE(db->merge(std::move(patch)).has_value()); }

  tarvel::Verified<tarvel::AnyTx> tx(tarvel::InstanceId id, std::uint32_t method,
                                     std::vector<std::uint8_t> arguments = {}) {
    const auto keys = test_keypair();
    return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{id, method}, std::move(arguments)},
                                                      keys.public_key(), keys.secret_key());
  }

  // `execute` of a transaction at `index` on `fork`.
  tarvel::CallResult execute(mdb::Fork& fork, tarvel::InstanceId id, std::uint32_t method, std::uint32_t index = 0) {
    auto transaction = tx(id, method);
    return dispatcher->execute(fork, transaction.object_hash(), index, transaction);
  }

  // The list `name` of service `prefix` in the database.
  std::vector<std::uint64_t> stored(const std::string& prefix, const std::string& name = "log") {
    auto snapshot = db->snapshot();
    return list_values<const mdb::Snapshot*>(snapshot.get(), prefix, name);
  }

  std::shared_ptr<mdb::Database> db;
  tarvel::Blockchain blockchain;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::map<std::uint32_t, std::shared_ptr<TestRuntime::State>> runtimes;
  std::optional<tarvel::Dispatcher> dispatcher;

 private:
  std::vector<tarvel::RuntimeInstance> instances_;
};

}  // namespace tarvel_test
