// The handles other threads read: the shared connect list and the shared
// node state, and the addresses of live connections.

#include "tarvel_node/consensus/shared_state.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_node/consensus/state.h"

namespace tarvel_node {
namespace {
namespace shared_state_test {  // this file's own names, apart from the test files compiled with it

using namespace node_test;

// Exercises handles whose copies share one underlying object, so a write through one copy is read
// through the others. The connect list tests build a list from configuration or take it from a
// `State`, write with `update_peer` and look the result up by key. The node state tests publish
// connections, role and cache size with `refresh`, directly or through `update_node_state`, and
// then query them; later changes to the `State` show up only after another update. Two tests run
// three reader threads against one writer, and stop and join them before the final checks.
tarvel_async::SocketAddress local(std::uint16_t port) { return tarvel_async::SocketAddress{"127.0.0.1", port}; }

ConnectedPeerAddr incoming(std::uint16_t port) { return ConnectedPeerAddr{ConnectedPeerAddr::In{local(port)}}; }
ConnectedPeerAddr outgoing(std::uint16_t port) {
  return ConnectedPeerAddr{ConnectedPeerAddr::Out{"peer:" + std::to_string(port), local(port)}};
}

TEST(SharedConnectList, BuiltFromTheConfigurationSortedByKey) {
  // Key 3 is listed twice on purpose: the later entry wins, so "c:1" is dropped and two peers
  // remain, ordered by key and not by position.
  const ConnectListConfig config{{ConnectInfo{"c:1", key_of(3)}, ConnectInfo{"a:1", key_of(1)},
                                  ConnectInfo{"c:2", key_of(3)}}};
  SharedConnectList list(ConnectList::from_config(config));
  EXPECT_EQ(list.peers(), (std::vector<ConnectInfo>{ConnectInfo{"a:1", key_of(1)}, ConnectInfo{"c:2", key_of(3)}}));
  EXPECT_EQ(list.peer_keys(), (std::vector<PublicKey>{key_of(1), key_of(3)}));
  EXPECT_TRUE(list.is_peer_allowed(key_of(3)));
  EXPECT_FALSE(list.is_peer_allowed(key_of(2)));
  EXPECT_EQ(list.find_address_by_key(key_of(2)), std::nullopt);
  EXPECT_EQ(list.peers().size(), 2u);

  // Every handle sees every write, the handshake's view included.
  SharedConnectList other = list;
  // This copies the handle, not the peers, which is why the view sees the write made through
  // `other` below.
  const std::shared_ptr<const ConnectListView> view = std::make_shared<SharedConnectList>(list);
  other.update_peer(key_of(2), "b:1");
  EXPECT_TRUE(list.is_peer_allowed(key_of(2)));
  EXPECT_EQ(view->peer_keys(), (std::vector<PublicKey>{key_of(1), key_of(2), key_of(3)}));
  // Updating a key that is already present replaces its address and adds no second entry.
  list.update_peer(key_of(2), "b:2");
  EXPECT_EQ(other.find_address_by_key(key_of(2)), "b:2");
}

TEST(SharedConnectList, HandlerConfigKeepsConfiguredAddressesInOrder) {
  const ConnectListConfig config{{ConnectInfo{"c:1", key_of(3)}, ConnectInfo{"a:1", key_of(1)},
                                  ConnectInfo{"c:2", key_of(3)}}};
  const auto handler = HandlerConfig::create(config, {}, {}, node_keys(1));
  // The address list keeps all three entries, the repeated key included, while the connect list
  // built from the same configuration keeps one address per key.
  EXPECT_EQ(handler.peer_addresses, (std::vector<std::string>{"c:1", "a:1", "c:2"}));
  EXPECT_EQ(handler.connect_list.peers.at(key_of(3)), "c:2");

  State state = make_state(4, 0, config);
  SharedConnectList first = state.connect_list();
  SharedConnectList second = state.connect_list();
  // Each call to `connect_list()` hands out a handle to the same list, so the write through
  // `first` is found through `second`.
  EXPECT_TRUE(first.shares_with(second));
  first.update_peer(key_of(9), "z:1");
  EXPECT_EQ(second.find_address_by_key(key_of(9)), "z:1");
}

TEST(SharedConnectList, ReadersRunWhileAWriterUpdates) {
  SharedConnectList list(ConnectList{});
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // A reader sees whole entries: every listed key has its address.
        for (const auto& peer : list.peers()) {
          // The listing and this lookup are separate reads, and the writer may run between them.
          // The check still holds because the writer only adds or replaces entries; the address
          // itself may have changed, so only its presence is asserted.
          EXPECT_TRUE(list.find_address_by_key(peer.public_key).has_value());
          EXPECT_FALSE(peer.address.empty());
        }
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // The 2000 writes cycle through 200 keys, ten writes each: key 0 gets "host:0" first and
    // "host:1800" last.
    list.update_peer(key_of(static_cast<std::uint8_t>(i % 200)), "host:" + std::to_string(i));
  }
  // Let every reader finish at least one pass after the writes.
  const std::size_t seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  // The flag must be set before the joins, or the readers would loop forever; the joins must
  // finish before the locals they capture by reference go away.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(list.peers().size(), 200u);
}

TEST(ConnectedPeerAddr, DebugForms) {
  EXPECT_EQ(debug_string(incoming(80)), "In(127.0.0.1:80)");
  EXPECT_EQ(debug_string(ConnectedPeerAddr{ConnectedPeerAddr::Out{"localhost:80", local(80)}}),
            "Out(\"localhost:80\", 127.0.0.1:80)");
}

TEST(SharedNodeState, AFreshHandle) {
  const SharedNodeState shared(10000);
  EXPECT_TRUE(shared.incoming_connections().empty());
  EXPECT_TRUE(shared.outgoing_connections().empty());
  EXPECT_FALSE(shared.consensus_status());
  EXPECT_TRUE(shared.is_enabled());
  EXPECT_EQ(shared.tx_cache_size(), 0u);
  EXPECT_EQ(shared.state_update_timeout(), 10000u);
}

struct StatusCase {
  std::string name;
  // Empty means the node is an auditor and has no vote of its own to count.
  std::optional<std::uint16_t> own;
  // (validator index, its connection); index 9 and above are not validators.
  std::vector<std::pair<std::uint8_t, ConnectedPeerAddr>> connections;
  bool expected;
};

// A validator counts itself, so two other connected validators make 1 + 2 = 3, while an auditor
// needs three. Two connections to the same validator count as one.
TEST(SharedNodeState, ConsensusStatusCountsConnectedValidatorsOnce) {
  // n = 4, majority 3. Validator i's consensus key is keypair(i + 1).
  const std::vector<StatusCase> cases = {
      {"validator with two validators", 0, {{1, outgoing(1)}, {2, incoming(2)}}, true},
      {"validator with one", 0, {{1, outgoing(1)}}, false},
      {"validator with one connected both ways", 0, {{1, outgoing(1)}, {1, incoming(11)}}, false},
      {"auditor with two", std::nullopt, {{1, outgoing(1)}, {2, outgoing(2)}}, false},
      {"auditor with three", std::nullopt, {{1, outgoing(1)}, {2, outgoing(2)}, {3, incoming(3)}}, true},
      {"non-validators never count", 0, {{1, outgoing(1)}, {9, outgoing(9)}, {10, incoming(10)}}, false},
  };
  const auto validators = consensus_config(4).validator_keys;
  for (const auto& c : cases) {
    std::vector<std::pair<PublicKey, ConnectedPeerAddr>> connections;
    for (const auto& [index, address] : c.connections) {
      // The shift by one maps index 1 to keypair(2); index 9 becomes keypair(10), which is outside
      // the four validator keys.
      connections.emplace_back(keypair(static_cast<std::uint8_t>(index + 1)).public_key(), address);
    }
    SharedNodeState shared(1000);
    shared.refresh(validators, c.own ? NodeRole::validator(ValidatorId{*c.own}) : NodeRole::auditor(), 0,
                   connections);
    EXPECT_EQ(shared.consensus_status(), c.expected) << c.name;
  }

  // The same through a refresh from the state.
  State state = make_state(4, 0);
  const auto mempool = make_mempool();
  state.add_connection(keypair(2).public_key(), outgoing(1));
  state.add_connection(keypair(3).public_key(), incoming(2));
  SharedNodeState shared(1000);
  shared.update_node_state(state, *mempool);
  EXPECT_TRUE(shared.consensus_status());
  // Only validator 1 and the node itself are left, two of the three needed, and the next update
  // publishes that.
  state.remove_connection(keypair(3).public_key());
  shared.update_node_state(state, *mempool);
  EXPECT_FALSE(shared.consensus_status());
}

TEST(SharedNodeState, ReadersRunWhileTheEngineRefreshes) {
  const auto validators = consensus_config(4).validator_keys;
  SharedNodeState shared(1000);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each reader holds its own copy of the handle, while the flag and the counter are captured by
    // reference.
    readers.emplace_back([&, reader = shared] {
      while (!done.load()) {
        // A refresh is seen whole: both directions of one refresh together.
        const auto in = reader.incoming_connections();
        const auto out = reader.outgoing_connections();
        (void)reader.consensus_status();
        // A refresh replaces the connections and does not append to them. The bound is at most
        // one, not exactly one, because a reader may run before the first refresh.
        EXPECT_LE(in.size(), 1u);
        EXPECT_LE(out.size(), 1u);
        reads.fetch_add(1);
      }
    });
  }
  for (std::uint16_t i = 0; i < 2000; ++i) {
    // `i` serves as both the cache size and the port, so the last refresh leaves a cache size of
    // 1999.
    shared.refresh(validators, NodeRole::validator(ValidatorId{0}), i,
                   {{keypair(2).public_key(), incoming(i)}, {keypair(3).public_key(), outgoing(i)}});
  }
  const std::size_t seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(shared.tx_cache_size(), 1999u);
  EXPECT_TRUE(shared.consensus_status());
}

TEST(SharedNodeState, RefreshCopiesTheStateButNotTheSwitch) {
  State state = make_state(4, 1);
  state.add_connection(key_of(1), incoming(5));
  state.add_connection(key_of(2), outgoing(6));
  const auto mempool = make_mempool();
  mempool->mutable_tx_cache().insert(signed_by(1, tarvel::AnyTx{{1, 1}, {}}));
  SharedNodeState shared(1000);
  // Switched off before the update, to show that copying the state does not turn the node on
  // again.
  shared.set_enabled(false);
  shared.update_node_state(state, *mempool);
  EXPECT_FALSE(shared.is_enabled());
  EXPECT_EQ(shared.tx_cache_size(), 1u);
  EXPECT_EQ(shared.incoming_connections(),
            (std::vector<std::pair<std::string, PublicKey>>{{"127.0.0.1:5", key_of(1)}}));
  // Outgoing connections are reported by socket address, not by the dialled name "peer:6".
  EXPECT_EQ(shared.outgoing_connections(),
            (std::vector<std::pair<std::string, PublicKey>>{{"127.0.0.1:6", key_of(2)}}));

  state.remove_connection(key_of(1));
  shared.update_node_state(state, *mempool);
  EXPECT_TRUE(shared.incoming_connections().empty());
  // The switch is shared between copies too: enabling the copy enables the original.
  SharedNodeState copy = shared;
  copy.set_enabled(true);
  EXPECT_TRUE(shared.is_enabled());
}

}  // namespace shared_state_test
}  // namespace
}  // namespace tarvel_node
