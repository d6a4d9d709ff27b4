#pragma once
// The registry's endpoints as clients reach them: a single-validator ledger
// with the registry instance (3 "vask", administrator pkA) served over
// loopback, and the file store in a throwaway PostgreSQL server that `POOL`
// points at for the whole test program.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "ledger.h"
#include "registry_server.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/api.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_testing/async.h"
#include "tarvel_testing/postgres.h"
#include "vask/api.h"
#include "vask/pool.h"

namespace vask_test {

using tarvel_api::testing::ClientResponse;
using Json = nlohmann::ordered_json;

inline const tarvel_crypto::KeyPair& key_a() {
  static const auto keys = keys_of(0x00);
  return keys;
}
inline const tarvel_crypto::KeyPair& key_b() {
  static const auto keys = keys_of(0x01);
  return keys;
}

// The hex of `keys`' signature over `bytes`.
inline std::string sign_hex(const tarvel_crypto::KeyPair& keys, tarvel_crypto::ByteSpan bytes) {
  const auto signature = tarvel_crypto::sign(bytes, keys.secret_key());
  return tarvel_crypto::hex_encode(signature.as_slice());
}
template <typename V>
std::string sign_of(const tarvel_crypto::KeyPair& keys, const V& value) {
  const auto bytes = value.as_bytes();
  return sign_hex(keys, tarvel_crypto::ByteSpan(bytes.data(), bytes.size()));
}

// How long a statement may run in these tests before the server cancels it.
inline constexpr std::chrono::milliseconds STATEMENT_TIMEOUT{1500};

// The program's PostgreSQL server, its tables emptied, and `POOL` set to it
// (once: the slot takes one pool per process).
inline tarvel_testing::PostgresServer& file_store() {
  auto& server = tarvel_testing::shared_postgres({.sql_files = {VASK_SQL_FILE}});
  if (!server.running()) server.start();
  static const bool pooled = [&] {
    vask::PoolOptions options;
    options.statement_timeout = STATEMENT_TIMEOUT;
    options.connect_timeout = std::chrono::milliseconds(2000);
    vask::POOL.set(std::make_unique<vask::Pool>(
        vask::PgSettings{server.host(), server.port(), server.user(), server.database()}, options));
    return true;
  }();
  (void)pooled;
  server.query("TRUNCATE vask.files, vask.logs, vask.users");
  return server;
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    postgres = &file_store();
    ledger.emplace(vask::Config{{key_a().public_key()}});
    auto server = serve_registry(*ledger);
    // Nothing listens before the first announcement of endpoints.
    EXPECT_TRUE(server.announced);
    port = server.port;
    endpoint_sender = std::move(server.endpoints);
    manager_thread = std::move(server.manager_thread);
    ASSERT_TRUE(tarvel_testing::eventually([&] { return tarvel_api::testing::port_accepts(port); }));
  }

  void TearDown() override {
    // The manager ends when the last endpoint sender goes.
    endpoint_sender.reset();
    if (manager_thread.joinable()) manager_thread.join();
    ledger.reset();
  }

  ClientResponse get(const std::string& target) {
    auto response = tarvel_api::testing::http_request(port, "GET", "/api/services/vask/" + target);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  ClientResponse post(const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type",
                                                                                   "application/json"}}) {
    auto response =
        tarvel_api::testing::http_request(port, "POST", "/api/services/vask/" + target, std::move(headers), body);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }

  tarvel_testing::PostgresServer* postgres = nullptr;
  std::optional<Ledger> ledger;
  std::uint16_t port = 0;
  std::optional<tarvel_api::EndpointSender> endpoint_sender;
  std::thread manager_thread;
};

// An answer as the tests compare it: status, and the body for 200 or the
// problem's detail (and source, when asked) otherwise.
struct Answer {
  unsigned status = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << " " << a.text; }

inline Answer answer(const ClientResponse& response) {
  if (response.status == 200) return Answer{200, response.body};
  const auto body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded()) return Answer{response.status, "<unparsed> " + response.body};
  return Answer{response.status, body.value("detail", "")};
}

}  // namespace vask_test
