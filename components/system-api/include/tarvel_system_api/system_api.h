#pragma once
// The node's administrative HTTP interface: a node plugin that adds five
// endpoints to the private server under the prefix "system".
//
//   GET  /api/system/v1/info              consensus status, peers, versions, OS
//   GET  /api/system/v1/stats             height, pool and cache sizes, uptime
//   POST /api/system/v1/peers             connect to a peer (`ConnectInfo`);
//                                         an address the node could not dial
//                                         is refused with 400
//   POST /api/system/v1/consensus_status  switch consensus on or off
//   POST /api/system/v1/shutdown          stop the node
//
// The read endpoints take the shared node state, a database snapshot and the
// node's user agent; the POST endpoints only queue an `ApiRequest` into the
// node's request channel, waiting on the server's loop while it is full, and
// answer before the node acts on it. The private server has no
// authentication: its address is the only guard, and browsers are kept out
// by its cross-origin policy. Handlers run on the HTTP workers, concurrently
// with each other and with the node; they log nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/helpers/semver.h"
#include "tarvel_api/api.h"
#include "tarvel_node/events.h"
#include "tarvel_node/consensus/shared_state.h"
#include "tarvel_system_api/records.h"

namespace tarvel_system_api {

// What the endpoints read of their surroundings: the system clock and the
// node's user agent. Tests replace them.
struct Environment {
  std::function<std::chrono::system_clock::time_point()> now;
  // None when the user agent holds no parsable version.
  std::function<std::optional<tarvel::Version>()> tarvel_version;
  std::function<std::optional<tarvel::Version>()> compiler_version;
  std::function<std::string()> os_info;

  // The system clock and the node's own user agent.
  static Environment system();
};

// The state the endpoint handlers share. Copies share the database, the
// node state and the request channel.
class SystemApi {
 public:
  // `start_time`, the base of the uptime, is `environment.now()` at this
  // call.
  SystemApi(tarvel::Blockchain blockchain, tarvel_node::SharedNodeState node_state,
            tarvel::ApiSender<tarvel_node::ApiRequest> sender, Environment environment = Environment::system());

  // Registers the five endpoints on `scope`, in the order listed above.
  void wire(tarvel_api::ApiScope& scope) const;

  // The answers of "v1/info" and "v1/stats".
  NodeInfo node_info() const;
  NodeStats node_stats() const;

  std::chrono::system_clock::time_point start_time() const { return start_time_; }

 private:
  tarvel::Blockchain blockchain_;
  tarvel_node::SharedNodeState node_state_;
  tarvel::ApiSender<tarvel_node::ApiRequest> sender_;
  Environment environment_;
  std::chrono::system_clock::time_point start_time_;
};

// The plugin; it keeps no state. `wire_api` builds one `SystemApi` from the
// context and returns the one pair ("system", builder with the endpoints in
// its private scope).
class SystemApiPlugin : public tarvel_node::NodePlugin {
 public:
  std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> wire_api(
      const tarvel_node::PluginApiContext& context) override;
};

}  // namespace tarvel_system_api
