/*
 * Converts the node's API, network and memory pool settings between parsed file nodes and typed
 * structs, and checks the values before they are used. Each `read_value` overload describes its
 * record once in a static field list and reads a node through it, with nested records read by
 * their own overloads. The matching `to_toml` builds a table under the same keys, so a key renamed
 * on one side must be renamed on the other. Reading does not call `validate`: a record can parse
 * and still be refused there, so the caller has to run it on the assembled configuration.
 */
#include "tarvel_node/config.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvel_node {

using tarvel_records::Fields;
using tarvel_records::Node;
using tarvel_records::Result;

// Applies the default when no timeout is configured, otherwise the configured milliseconds capped
// at what the steady clock's duration can hold. Zero passes through unchanged; `validate` is what
// refuses it.
std::chrono::milliseconds NetworkConfiguration::effective_handshake_timeout() const {
  if (!handshake_timeout) return DEFAULT_HANDSHAKE_TIMEOUT;
  // The cap keeps a later conversion to the steady clock's own unit from overflowing. With a
  // 64-bit nanosecond clock it is 9223372036854 ms, roughly 292 years.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration::max());
  // The comparison is done unsigned, before the cast to the signed count. Casting first could turn
  // a huge configured value negative, and the minimum would then pick it.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(*handshake_timeout, longest.count())));
}

// Stops at the first broken rule and returns its text, so a configuration with several faults
// reports only the earliest in this order. Optional network settings are checked only when
// present: an absent handshake timeout does not compare equal to 0 and passes.
std::expected<void, tarvel::ConfigError> NodeConfig::validate() const {
  const auto fail = [](std::string text) { return std::unexpected(tarvel::ConfigError{std::move(text)}); };
  const auto& capacity = mempool.events_pool_capacity;
  // The bound is exclusive: 2 is refused and 3 is the smallest capacity accepted.
  if (capacity.internal_events_capacity <= 2) {
    return fail(fmt::format("internal_events_capacity({}) must be strictly larger than 2",
                            capacity.internal_events_capacity));
  }
  if (capacity.network_requests_capacity == 0) {
    return fail(fmt::format("network_requests_capacity({}) must be strictly larger than 0",
                            capacity.network_requests_capacity));
  }
  if (mempool.tx_pool_capacity == 0) return fail("tx_pool_capacity(0) must be strictly larger than 0");
  if (api.server_restart.max_retries == 0) return fail("`server_restart.max_retries` must be strictly larger than 0");
  if (api.server_restart.retry_timeout == 0) {
    return fail("`server_restart.retry_timeout` must be strictly larger than 0");
  }
  // Also exclusive, so together with the first check the accepted range is 3 to `CAPACITY_LIMIT` -
  // 1.
  if (capacity.internal_events_capacity >= CAPACITY_LIMIT) {
    return fail(fmt::format("internal_events_capacity({}) must be smaller than {}", capacity.internal_events_capacity,
                            CAPACITY_LIMIT));
  }
  if (capacity.network_requests_capacity >= CAPACITY_LIMIT) {
    return fail(fmt::format("network_requests_capacity({}) must be smaller than {}",
                            capacity.network_requests_capacity, CAPACITY_LIMIT));
  }
  // A keep-alive time the socket refuses would fail every outgoing connect.
  if (const auto keep_alive = network.tcp_keep_alive;
      keep_alive && (*keep_alive < NetworkConfiguration::MIN_TCP_KEEP_ALIVE ||
                     *keep_alive > NetworkConfiguration::MAX_TCP_KEEP_ALIVE)) {
    // Both bounds are themselves accepted values.
    return fail(fmt::format("tcp_keep_alive({}) must be between {} and {} milliseconds", *keep_alive,
                            NetworkConfiguration::MIN_TCP_KEEP_ALIVE, NetworkConfiguration::MAX_TCP_KEEP_ALIVE));
  }
  // A handshake that may take no time at all would fail every connection.
  if (network.handshake_timeout == 0u) return fail("handshake_timeout(0) must be strictly larger than 0");
  // Consensus rules run last, so their errors appear only once the node's own settings have
  // passed.
  return consensus.validate();
}

// The unnamed `type_identity` argument carries no data; it selects the overload, since functions
// cannot be overloaded on return type alone.
Result<ServerRestartPolicy> read_value(const Node& node, std::type_identity<ServerRestartPolicy>) {
  using P = ServerRestartPolicy;
  // Built on the first call and shared by later ones. The order of the entries matters as well as
  // their names, because a record may also be given as an array and is then read by position.
  static const auto fields = Fields<P>("ServerRestartPolicy")
                                 .required("max_retries", &P::max_retries)
                                 .required("retry_timeout", &P::retry_timeout);
  return fields.read(node);
}

Result<NodeApiConfig> read_value(const Node& node, std::type_identity<NodeApiConfig>) {
  using A = NodeApiConfig;
  static const auto fields = Fields<A>("NodeApiConfig")
                                 .required("state_update_timeout", &A::state_update_timeout)
                                 .optional("public_api_address", &A::public_api_address)
                                 .optional("private_api_address", &A::private_api_address)
                                 .optional("public_allow_origin", &A::public_allow_origin)
                                 .optional("private_allow_origin", &A::private_allow_origin)
                                 .optional("json_payload_size", &A::json_payload_size)
                                 .defaulted("server_restart", &A::server_restart);
  return fields.read(node);
}

Result<NetworkConfiguration> read_value(const Node& node, std::type_identity<NetworkConfiguration>) {
  using N = NetworkConfiguration;
  // The array form has these six fields in this order. Inserting or reordering one would change
  // the meaning of existing arrays.
  static const auto positional = Fields<N>("NetworkConfiguration")
                                     .required("max_incoming_connections", &N::max_incoming_connections)
                                     .required("max_outgoing_connections", &N::max_outgoing_connections)
                                     .required("tcp_nodelay", &N::tcp_nodelay)
                                     .optional("tcp_keep_alive", &N::tcp_keep_alive)
                                     .required("tcp_connect_retry_timeout", &N::tcp_connect_retry_timeout)
                                     .required("tcp_connect_max_retries", &N::tcp_connect_max_retries);
  // Extends a copy, so `positional` itself stays without the handshake timeout, which can
  // therefore be set only by key.
  static const auto keyed = Fields<N>(positional).optional("handshake_timeout", &N::handshake_timeout);
  return (node.kind == Node::Kind::Array ? positional : keyed).read(node);
}

Result<EventsPoolCapacity> read_value(const Node& node, std::type_identity<EventsPoolCapacity>) {
  using E = EventsPoolCapacity;
  static const auto fields = Fields<E>("EventsPoolCapacity")
                                 .required("network_requests_capacity", &E::network_requests_capacity)
                                 .required("network_events_capacity", &E::network_events_capacity)
                                 .required("internal_events_capacity", &E::internal_events_capacity)
                                 .required("api_requests_capacity", &E::api_requests_capacity);
  return fields.read(node);
}

Result<FlushPoolStrategy> read_value(const Node& node, std::type_identity<FlushPoolStrategy>) {
  // The order here is tied to the switch below, which works on the index: "never" is 0, "timeout"
  // is 1, and "immediate" falls to the default branch. A name added without its own case would be
  // read as immediate.
  static constexpr std::string_view VARIANTS[] = {"never", "timeout", "immediate"};
  auto tagged = tarvel_records::read_internally_tagged(node, "FlushPoolStrategy", "type", VARIANTS);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: return FlushPoolStrategy::never();
    case 1: {
      using T = FlushPoolStrategy::Timeout;
      static const auto fields =
          Fields<T>::struct_variant("FlushPoolStrategy", "Timeout").required("timeout", &T::timeout);
      // Only this variant carries data, so only here is the remaining content read; a bad or
      // absent `timeout` fails the whole strategy.
      auto timeout = fields.read(tagged->content);
      if (!timeout) return std::unexpected(std::move(timeout.error()));
      return FlushPoolStrategy{*timeout};
    }
    default: return FlushPoolStrategy::immediate();
  }
}

// Reads a table in two passes over the same node, first the positional fields and then the pool
// capacity. Each pass meets keys that only the other one knows and has to let them through.
Result<MemoryPoolConfig> read_value(const Node& node, std::type_identity<MemoryPoolConfig>) {
  using M = MemoryPoolConfig;
  static const auto fields = Fields<M>("MemoryPoolConfig")
                                 .required("events_pool_capacity", &M::events_pool_capacity)
                                 .defaulted("flush_pool_strategy", &M::flush_pool_strategy);
  auto config = fields.read(node);
  // An error or an array ends here, leaving `tx_pool_capacity` as the first pass left it.
  if (!config || node.kind != Node::Kind::Object) return config;
  // The pool's capacity came after the record's positional form was fixed:
  // it is read from a table only (absent: the default), so the array form
  // and its texts stay as they were.
  struct Capacity {
    std::uint64_t tx_pool_capacity = MemoryPoolConfig::DEFAULT_TX_POOL_CAPACITY;
  };
  static const auto capacity_fields =
      Fields<Capacity>("MemoryPoolConfig").defaulted("tx_pool_capacity", &Capacity::tx_pool_capacity);
  auto capacity = capacity_fields.read(node);
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  config->tx_pool_capacity = capacity->tx_pool_capacity;
  return config;
}

namespace {

// Keeps the two spellings a file may use: a single string stays a string node, and a list becomes
// an array node with its items in the same order.
Node allow_origin_node(const tarvel_api::AllowOrigin& allow_origin) {
  auto form = tarvel_api::to_file_form(allow_origin);
  if (const auto* one = std::get_if<std::string>(&form)) return tarvel_records::string_node(*one);
  std::vector<Node> items;
  for (auto& origin : std::get<std::vector<std::string>>(form)) items.push_back(tarvel_records::string_node(origin));
  return tarvel_records::array_node(std::move(items));
}

}  // namespace

Node to_toml(const ServerRestartPolicy& policy) {
  Node table = tarvel_records::table_node();
  table.add("max_retries", tarvel_records::integer_node(policy.max_retries));
  table.add("retry_timeout", tarvel_records::integer_node(policy.retry_timeout));
  return table;
}

Node to_toml(const NodeApiConfig& api) {
  using tarvel_records::integer_node;
  using tarvel_records::string_node;
  Node table = tarvel_records::table_node();
  table.add("state_update_timeout", integer_node(api.state_update_timeout));
  // Optional settings are left out when unset, so reading the table back gives unset again and not
  // an empty value.
  if (api.public_api_address) table.add("public_api_address", string_node(api.public_api_address->to_string()));
  if (api.private_api_address) table.add("private_api_address", string_node(api.private_api_address->to_string()));
  if (api.public_allow_origin) table.add("public_allow_origin", allow_origin_node(*api.public_allow_origin));
  if (api.private_allow_origin) table.add("private_allow_origin", allow_origin_node(*api.private_allow_origin));
  if (api.json_payload_size) table.add("json_payload_size", integer_node(*api.json_payload_size));
  // Written even when it equals the default, although the reader accepts a table without it.
  table.add("server_restart", to_toml(api.server_restart));
  return table;
}

Node to_toml(const NetworkConfiguration& network) {
  using tarvel_records::integer_node;
  Node table = tarvel_records::table_node();
  table.add("max_incoming_connections", integer_node(network.max_incoming_connections));
  table.add("max_outgoing_connections", integer_node(network.max_outgoing_connections));
  table.add("tcp_nodelay", tarvel_records::bool_node(network.tcp_nodelay));
  if (network.tcp_keep_alive) table.add("tcp_keep_alive", integer_node(*network.tcp_keep_alive));
  table.add("tcp_connect_retry_timeout", integer_node(network.tcp_connect_retry_timeout));
  table.add("tcp_connect_max_retries", integer_node(network.tcp_connect_max_retries));
  // The configured number is written as it stands, without the cap of
  // `effective_handshake_timeout`. When unset it is omitted, so the default is not fixed into the
  // file.
  if (network.handshake_timeout) table.add("handshake_timeout", integer_node(*network.handshake_timeout));
  return table;
}

Node to_toml(const EventsPoolCapacity& capacity) {
  using tarvel_records::integer_node;
  Node table = tarvel_records::table_node();
  table.add("network_requests_capacity", integer_node(capacity.network_requests_capacity));
  table.add("network_events_capacity", integer_node(capacity.network_events_capacity));
  table.add("internal_events_capacity", integer_node(capacity.internal_events_capacity));
  table.add("api_requests_capacity", integer_node(capacity.api_requests_capacity));
  return table;
}

// Writes the tagged form that `read_value` expects: a timeout of 20 becomes `type` "timeout" with
// `timeout` 20, while the other two carry `type` alone. The last branch takes whatever is neither
// never nor timeout.
Node to_toml(const FlushPoolStrategy& strategy) {
  Node table = tarvel_records::table_node();
  if (std::holds_alternative<FlushPoolStrategy::Never>(strategy.kind)) {
    table.add("type", tarvel_records::string_node("never"));
  } else if (const auto* timeout = std::get_if<FlushPoolStrategy::Timeout>(&strategy.kind)) {
    table.add("type", tarvel_records::string_node("timeout"));
    table.add("timeout", tarvel_records::integer_node(timeout->timeout));
  } else {
    table.add("type", tarvel_records::string_node("immediate"));
  }
  return table;
}

Node to_toml(const MemoryPoolConfig& mempool) {
  Node table = tarvel_records::table_node();
  table.add("events_pool_capacity", to_toml(mempool.events_pool_capacity));
  table.add("flush_pool_strategy", to_toml(mempool.flush_pool_strategy));
  // Written only when set, so that files written before it existed (and
  // those that keep the default) stay as they were.
  if (mempool.tx_pool_capacity != MemoryPoolConfig::DEFAULT_TX_POOL_CAPACITY) {
    // An omitted key reads back as `DEFAULT_TX_POOL_CAPACITY`, so changing that constant also
    // changes what files without the key mean.
    table.add("tx_pool_capacity", tarvel_records::integer_node(mempool.tx_pool_capacity));
  }
  return table;
}

}  // namespace tarvel_node
