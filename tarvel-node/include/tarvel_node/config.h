#pragma once
// The node's configuration: `NodeConfig`, from which the node builder
// assembles one node after `validate` has accepted it, and its tables: the
// HTTP servers with their restart policy, the peer network, the channel
// capacities and the flush strategy of the transaction cache (the connect
// list is in "tarvel_node/connect_list.h"). Each table of the node's
// configuration file is read through the record reader (keys exact, unknown
// keys skipped, no default ever completes a table that is present, also an
// array of the values in declaration order) and written as a tree for
// `tarvel_records::render_toml`. A default-constructed record is the
// record's default. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "tarvel/blockchain/config.h"
#include "tarvel_api/cors.h"
#include "tarvel_async/socket_address.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_records/records.h"

namespace tarvel_node {

// How long a peer handshake may take when the configuration sets no
// `handshake_timeout`.
inline constexpr std::chrono::milliseconds DEFAULT_HANDSHAKE_TIMEOUT{10000};

// How often, and how far apart, the API manager tries to start one HTTP
// server before it gives up.
struct ServerRestartPolicy {
  std::uint16_t max_retries = 20;
  // Milliseconds to wait after a failed attempt.
  std::uint64_t retry_timeout = 500;

  bool operator==(const ServerRestartPolicy&) const = default;
};

// The node's two HTTP servers and the node state they show. A server runs
// only when its address is set.
struct NodeApiConfig {
  // Milliseconds between refreshes of the node state shared with the API.
  std::uint64_t state_update_timeout = 10000;
  std::optional<tarvel_async::SocketAddress> public_api_address;
  std::optional<tarvel_async::SocketAddress> private_api_address;
  // None: the server's own default policy.
  std::optional<tarvel_api::AllowOrigin> public_allow_origin;
  std::optional<tarvel_api::AllowOrigin> private_allow_origin;
  // The largest JSON request body, in bytes, of both servers, the public
  // and the private; none leaves the servers' default limit.
  std::optional<std::uint64_t> json_payload_size;
  // Taken as the default only when the key is absent altogether.
  ServerRestartPolicy server_restart{};

  bool operator==(const NodeApiConfig&) const = default;
};

// The peer network: connection limits, the options of the sockets the node
// opens, and the retry of a connect that fails. Times are milliseconds.
struct NetworkConfiguration {
  // Most incoming and outgoing peer connections; 0 admits none.
  std::uint64_t max_incoming_connections = 128;
  std::uint64_t max_outgoing_connections = 128;
  bool tcp_nodelay = true;
  // Idle time before the first keep-alive probe on the sockets the node
  // opens; the socket takes it in whole seconds. None: keep-alive off.
  std::optional<std::uint64_t> tcp_keep_alive;
  // Base of the randomised wait between connect attempts.
  std::uint64_t tcp_connect_retry_timeout = 15000;
  // Most attempts to open one connection (0 and 1: one attempt).
  std::uint64_t tcp_connect_max_retries = 10;
  // How long one handshake may take; none is DEFAULT_HANDSHAKE_TIMEOUT. Read
  // by key only (the array form holds the six values above) and written only
  // when set.
  std::optional<std::uint64_t> handshake_timeout;

  // The keep-alive values a socket accepts: Linux takes 1 to 32767 whole
  // seconds for the idle time, and refusing it would fail every connect.
  static constexpr std::uint64_t MIN_TCP_KEEP_ALIVE = 1000;
  static constexpr std::uint64_t MAX_TCP_KEEP_ALIVE = 32767999;

  // `handshake_timeout`, or the default when none, capped where the steady
  // clock's nanoseconds would overflow (about 292 years).
  std::chrono::milliseconds effective_handshake_timeout() const;

  bool operator==(const NetworkConfiguration&) const = default;
};

// The capacities of the node's bounded channels, in messages.
struct EventsPoolCapacity {
  // Requests from the consensus handler to the network part.
  std::uint64_t network_requests_capacity = 512;
  // Events from the network part to the consensus handler.
  std::uint64_t network_events_capacity = 512;
  // Each of the three internal channels (internal requests and events, and
  // endpoint updates).
  std::uint64_t internal_events_capacity = 128;
  // Each of the two channels from the HTTP side (transactions, API requests).
  std::uint64_t api_requests_capacity = 1024;

  bool operator==(const EventsPoolCapacity&) const = default;
};

// When the consensus handler moves transactions from its in-memory cache to
// the persistent pool: only at shutdown (`Never`), every `timeout`
// milliseconds and at shutdown (`Timeout`), or each one at once
// (`Immediate`). The default is `Timeout` with 20 ms. (The variants have no
// member initialisers so that `kind` can name its default.)
struct FlushPoolStrategy {
  struct Never {
    bool operator==(const Never&) const = default;
  };
  struct Timeout {
    std::uint64_t timeout;
    bool operator==(const Timeout&) const = default;
  };
  struct Immediate {
    bool operator==(const Immediate&) const = default;
  };

  std::variant<Never, Timeout, Immediate> kind{Timeout{20}};

  static FlushPoolStrategy never() { return FlushPoolStrategy{Never{}}; }
  static FlushPoolStrategy timeout(std::uint64_t milliseconds) { return FlushPoolStrategy{Timeout{milliseconds}}; }
  static FlushPoolStrategy immediate() { return FlushPoolStrategy{Immediate{}}; }

  bool operator==(const FlushPoolStrategy&) const = default;
};

struct MemoryPoolConfig {
  // 20,000 transactions: about three seconds of backlog at the 6,000
  // committed transactions a second four validators reach on one 8-core
  // machine, twenty full blocks of the default `txs_block_limit`. Measured
  // against 50,000 under twice the load the chain can take: the rate
  // committed rose from about 5,100 to 6,100 a second and the median time
  // to commit fell from 1.8 s to 0.6 s, since a deeper backlog only delays
  // every transaction and makes each storage read slower; a client is served
  // better by a refusal it can retry.
  static constexpr std::uint64_t DEFAULT_TX_POOL_CAPACITY = 20'000;

  EventsPoolCapacity events_pool_capacity{};
  // Taken as the default only when the key is absent altogether.
  FlushPoolStrategy flush_pool_strategy{};
  // The most transactions the pool (stored and cached) holds; a peer's
  // transaction beyond it is dropped, and clients' submissions are refused
  // beyond the capacity divided by the number of validators (the rest is
  // kept for the other validators' transactions).
  // Absent from a file: the default.
  std::uint64_t tx_pool_capacity = DEFAULT_TX_POOL_CAPACITY;

  bool operator==(const MemoryPoolConfig&) const = default;
};

// Everything one node is assembled from. The node never reads or writes it
// as a file: the command line fills it from the configuration file.
struct NodeConfig {
  tarvel::ConsensusConfig consensus{};
  // Where peers reach this node (address or domain name with port); the
  // host of the node's own `Connect` message.
  std::string external_address;
  NetworkConfiguration network{};
  NodeApiConfig api{};
  MemoryPoolConfig mempool{};
  ConnectListConfig connect_list{};
  // Where the node accepts peer connections.
  tarvel_async::SocketAddress listen_address{};
  // Carried over from the configuration file; nothing depends on it.
  std::optional<std::uint8_t> thread_pool_size;

  // The first `internal_events_capacity` and `network_requests_capacity`
  // that `validate` refuses.
  static constexpr std::uint64_t CAPACITY_LIMIT = 65536;

  // The consistency check the node builder runs before anything else.
  // Changes nothing and reports only the first failure, in this order:
  // `internal_events_capacity` of 2 or less, `network_requests_capacity` of
  // 0, a restart policy with a 0, either capacity of 65536 or more, a set
  // `tcp_keep_alive` outside MIN_TCP_KEEP_ALIVE..MAX_TCP_KEEP_ALIVE, a
  // `handshake_timeout` of 0; then `ConsensusConfig::validate`'s result,
  // unchanged (which alone may log warnings).
  std::expected<void, tarvel::ConfigError> validate() const;

  bool operator==(const NodeConfig&) const = default;
};

// Both keys are required; also a two-element array.
tarvel_records::Result<ServerRestartPolicy> read_value(const tarvel_records::Node& node,
                                                       std::type_identity<ServerRestartPolicy>);
// `state_update_timeout` is required, `server_restart` defaulted, the rest
// optional; addresses are IP literals with a port. Also an array of six
// values, or seven with the policy.
tarvel_records::Result<NodeApiConfig> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<NodeApiConfig>);

// The five numbers and `tcp_nodelay` are required, `tcp_keep_alive` and
// `handshake_timeout` optional; numbers are integers from 0. Also a
// six-element array (keep-alive then always set).
tarvel_records::Result<NetworkConfiguration> read_value(const tarvel_records::Node& node,
                                                        std::type_identity<NetworkConfiguration>);
// All four capacities are required; also a four-element array.
tarvel_records::Result<EventsPoolCapacity> read_value(const tarvel_records::Node& node,
                                                      std::type_identity<EventsPoolCapacity>);
// A table tagged by `type` ("never", "timeout", "immediate", exactly); a
// "timeout" requires `timeout`; every other key is ignored. Also an array:
// the tag, then for "timeout" the milliseconds.
tarvel_records::Result<FlushPoolStrategy> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<FlushPoolStrategy>);
// `events_pool_capacity` is required; an absent `flush_pool_strategy` is
// the default. Also an array of one or two elements.
tarvel_records::Result<MemoryPoolConfig> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<MemoryPoolConfig>);

// The tables as written: every field in declaration order, an optional one
// only when set; addresses in their normal text form, allowed origins in
// their file form; the strategy as `type` with, for `Timeout`, `timeout`.
tarvel_records::Node to_toml(const ServerRestartPolicy& policy);
tarvel_records::Node to_toml(const NodeApiConfig& api);
tarvel_records::Node to_toml(const NetworkConfiguration& network);
tarvel_records::Node to_toml(const EventsPoolCapacity& capacity);
tarvel_records::Node to_toml(const FlushPoolStrategy& strategy);
tarvel_records::Node to_toml(const MemoryPoolConfig& mempool);

}  // namespace tarvel_node
