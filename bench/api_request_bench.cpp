// In-process cost of the request path of a worker's application: routing,
// the CORS check, reading the query or JSON body, the handler and the JSON
// answer, without sockets.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel_api/backends/web.h"
#include "tarvel_api/manager.h"

namespace {

using namespace tarvel_api;

// Times a request through a complete WebApp held in memory. make_app registers a GET and a POST
// endpoint under "bench", and run_requests builds that app once, then drives the benchmark loop
// inside a coroutine, passing the same request to app.handle in every iteration. The benchmarks
// differ just in the request and body they supply.
struct Ping {};
tarvel_records::Result<Ping> read_value(const tarvel_records::Node& node, std::type_identity<Ping>) {
  static const auto fields = tarvel_records::Fields<Ping>("Ping");
  return fields.read(node);
}

struct Named {
  std::string name;
  std::uint64_t count = 0;
};
// The unused type_identity argument selects the overload, since the return type alone cannot. The
// field table is static, so it is built on the first call and reused by later requests.
tarvel_records::Result<Named> read_value(const tarvel_records::Node& node, std::type_identity<Named>) {
  static const auto fields =
      tarvel_records::Fields<Named>("Named").required("name", &Named::name).required("count", &Named::count);
  return fields.read(node);
}

WebApp make_app() {
  ApiBuilder builder;
  builder.public_scope().endpoint(
      "ping", [](Ping) -> boost::asio::awaitable<std::expected<std::uint64_t, Error>> { co_return 42; });
  builder.public_scope().web_backend().endpoint_mut(
      "named", [](Named query) -> boost::asio::awaitable<std::expected<std::uint64_t, Error>> {
        // For the body sent by BM_PostJson this is 7 + 8 = 15, so the answer depends on both
        // decoded fields.
        co_return query.count + query.name.size();
      });
  ApiAggregator aggregator;
  aggregator.extend({{"bench", builder}});
  return (*make_app_factory(aggregator, ApiAccess::Public,
                            WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
}

void run_requests(benchmark::State& state, Request prototype, std::string body) {
  WebApp app = make_app();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          std::vector<tarvel_crypto::Bytes> chunks;
          // The chunks are moved away in each iteration, so they are rebuilt here and that copy is
          // part of the measured time. An empty body gives no chunks rather than one empty chunk.
          if (!body.empty()) chunks.emplace_back(body.begin(), body.end());
          auto response = co_await app.handle(prototype, make_memory_body(std::move(chunks)));
          benchmark::DoNotOptimize(response);
        }
      },
      boost::asio::detached);
  // Runs the coroutine to its end on this thread, which keeps the locals it captured by reference
  // alive.
  io.run();
}

void BM_GetPing(benchmark::State& state) {
  run_requests(state, Request{Method::get(), "/api/bench/ping", {}, {}}, "");
}
BENCHMARK(BM_GetPing);

void BM_PostJson(benchmark::State& state) {
  Request request{Method::post(), "/api/bench/named", {}, {}};
  request.headers.append("Content-Type", "application/json");
  run_requests(state, request, R"({"name":"document","count":7})");
}
BENCHMARK(BM_PostJson);

void BM_NotFound(benchmark::State& state) {
  run_requests(state, Request{Method::get(), "/api/bench/nothing?x=1", {}, {}}, "");
}
BENCHMARK(BM_NotFound);

}  // namespace
