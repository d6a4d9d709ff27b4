// The registry's file store as clients use it: uploads per second of 1 KiB
// and 1 MiB single-part bodies from 8 loopback clients, and searches per
// second over 10,000 stored names, each beside the same statements run
// through raw libpq (one connection per client thread). The node side is
// one registry instance served on loopback, with its pool on a throwaway
// PostgreSQL server started by the program. Run by hand; figures depend on
// the machine and its load.

// g++ 12 reports a false mismatched delete on coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_client.h"
#include "ledger.h"
#include "registry_server.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/api.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_crypto/init.h"
#include "tarvel_testing/async.h"
#include "tarvel_testing/postgres.h"
#include "vask/api.h"
#include "vask/pool.h"

namespace {

constexpr int CLIENTS = 8;
constexpr int STORED_NAMES = 10000;
const std::string BOUNDARY = "bench-boundary";

// The served registry and its store, made once for the whole program.
struct Node {
  Node() : postgres({.sql_files = {VASK_SQL_FILE}}) {
    vask::POOL.set(std::make_unique<vask::Pool>(
        vask::PgSettings{postgres.host(), postgres.port(), postgres.user(), postgres.database()}));
    ledger.emplace(vask::Config{{admin.public_key()}});
    auto server = vask_test::serve_registry(*ledger);
    port = server.port;
    endpoints = std::move(server.endpoints);
    server.manager_thread.detach();
    tarvel_testing::eventually([&] { return tarvel_api::testing::port_accepts(port); });
  }

  tarvel_crypto::KeyPair admin = vask_test::keys_of(0x00);
  tarvel_testing::PostgresServer postgres;
  std::optional<vask_test::Ledger> ledger;
  std::optional<tarvel_api::EndpointSender> endpoints;
  std::uint16_t port = 0;
};

// Made on the main thread before the benchmarks run (the PostgreSQL server
// ends with the thread that started it) and torn down after them.
Node* the_node = nullptr;
Node& node() { return *the_node; }

std::atomic<std::uint64_t> counter{0};

// A single-part body of `size` bytes, unique by its first bytes.
std::string body_of(std::size_t size) {
  std::string content(size, 'c');
  const auto n = counter.fetch_add(1);
  std::memcpy(content.data(), &n, std::min(sizeof n, size));
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + content + "\r\n--" + BOUNDARY +
         "--\r\n";
}

struct Connection {
  explicit Connection(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
  ~Connection() { PQfinish(conn); }
  PGconn* conn;
};

void BM_Upload(benchmark::State& state) {
  auto& n = node();
  if (state.thread_index() == 0) n.postgres.query("TRUNCATE vask.files");
  tarvel_api::testing::HttpClient client(n.port);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}, {"file-name", "YS50eHQ="}};
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto body = body_of(size);
    state.ResumeTiming();
    auto response = client.send("POST", "/api/services/vask/upload", headers, std::move(body));
    if (!response || response->status != 200) state.SkipWithError("upload failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same work without the node: hash the content and run the same
// statement with the same bound parameters.
void BM_UploadRawLibpq(benchmark::State& state) {
  auto& n = node();
  if (state.thread_index() == 0) n.postgres.query("TRUNCATE vask.files");
  Connection c(n.postgres.conninfo());
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string content(size, 'c');
    const auto count = counter.fetch_add(1);
    std::memcpy(content.data(), &count, std::min(sizeof count, size));
    state.ResumeTiming();
    const auto id = tarvel_crypto::hash(
        tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())).to_hex();
    const std::string name = "a.txt";
    const char* values[3] = {id.c_str(), name.c_str(), content.data()};
    const int lengths[3] = {0, 0, static_cast<int>(content.size())};
    const int formats[3] = {0, 0, 1};
    PGresult* result = PQexecParams(c.conn, "CALL vask.insert_file($1, $2, $3);", 3, nullptr, values, lengths,
                                    formats, 1);
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  state.SetItemsProcessed(state.iterations());
}

std::once_flag names_stored;

void store_names(Node& n) {
  std::call_once(names_stored, [&] {
    n.postgres.query("TRUNCATE vask.files");
    n.postgres.query(
        "INSERT INTO vask.files SELECT encode(sha256(i::text::bytea), 'hex'), 'document-' || i || '.txt', '' "
        "FROM generate_series(1, " + std::to_string(STORED_NAMES) + ") AS i");
  });
}

void BM_Search(benchmark::State& state) {
  auto& n = node();
  store_names(n);
  tarvel_api::testing::HttpClient client(n.port);
  const auto key = n.admin.public_key();
  const auto key_bytes = key.as_bytes();
  const auto signature = tarvel_crypto::sign(key_bytes, n.admin.secret_key());
  // "document-4242.txt", URL-safe base64.
  const std::string target = "/api/services/vask/search?file_name=ZG9jdW1lbnQtNDI0Mi50eHQ&public_key=" +
                             key.to_hex() + "&signature=" + tarvel_crypto::hex_encode(signature.as_slice());
  for (auto _ : state) {
    auto response = client.send("GET", target);
    if (!response || response->status != 200) state.SkipWithError("search failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchRawLibpq(benchmark::State& state) {
  auto& n = node();
  store_names(n);
  Connection c(n.postgres.conninfo());
  const char* values[1] = {"document-4242.txt"};
  for (auto _ : state) {
    PGresult* result = PQexecParams(c.conn, "SELECT id FROM vask.files ORDER BY SIMILARITY(name, $1) DESC LIMIT 10;",
                                    1, nullptr, values, nullptr, nullptr, 1);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) state.SkipWithError(PQresultErrorMessage(result));
    benchmark::DoNotOptimize(PQntuples(result));
    PQclear(result);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Upload)->Arg(1024)->Arg(1 << 20)->Threads(CLIENTS)->UseRealTime();
BENCHMARK(BM_UploadRawLibpq)->Arg(1024)->Arg(1 << 20)->Threads(CLIENTS)->UseRealTime();
BENCHMARK(BM_Search)->Threads(CLIENTS)->UseRealTime();
BENCHMARK(BM_SearchRawLibpq)->Threads(CLIENTS)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tarvel_crypto::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto made = std::make_unique<Node>();
  the_node = made.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server goes with the node; the HTTP thread is left to the exit.
  made->postgres.stop();
  return 0;
}
