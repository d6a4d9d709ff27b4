// Block synchronisation: crafted block responses signed by real validator
// keys (four validators), each check's refusal, and the ways a checked block
// is committed.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "tarvel_base/panic.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_testing/expect.h"

namespace {

using namespace handler_test;
using tarvel_core_testing::LogCapture;
using tarvel_node::BlockResponse;
using tarvel_node::RequestData;

using Bytes = std::vector<std::uint8_t>;

// A precommit for `block_hash` naming validator `index`, signed by `signer`.
Verified<tarvel::Precommit> precommit(std::size_t signer, std::size_t index, Height epoch, std::uint32_t round,
                                      const tarvel_crypto::Hash& block_hash) {
  // Signer and index are separate so that a precommit can carry a genuine signature and still be
  // wrong: precommit(2, 3, ...) is signed by key 2 but names validator 3. The index field has 16
  // bits, so 65535 is the largest one a row can try.
  return signed_by(signer, tarvel::Precommit{ValidatorId{static_cast<std::uint16_t>(index)}, epoch, Round{round},
                                             hash_of(5), block_hash, {}});
}

// A response of `block` to validator 2 with these precommit strings.
Verified<BlockResponse> response(std::size_t from, const tarvel::Block& block, std::vector<Bytes> precommits,
                                 std::vector<tarvel_crypto::Hash> txs, std::size_t to = 2) {
  // The precommits are passed as raw strings rather than signed messages, so a row can also send
  // bytes that don't decode. The node under test answers to key 2, which is why `to` defaults to
  // it; any other value makes the response one meant for another peer.
  return signed_by(from, BlockResponse{key_of(to), block, std::move(precommits), std::move(txs)});
}

// Order and duplicates are kept as given, which the rows with a reversed list and with a repeated
// validator rely on.
std::vector<Bytes> bytes_of(const std::vector<Verified<tarvel::Precommit>>& precommits) {
  std::vector<Bytes> out;
  for (const auto& p : precommits) out.push_back(p.to_bytes());
  return out;
}

// Builds the complete log line, since callers compare whole lines: the debug string of the refused
// block goes in the middle, and `text` is only the part that tells one check from another.
std::string refusal(const tarvel::Block& block, const std::string& text) {
  return "Received incorrect block " + tarvel::debug_string(block) + ": " + text;
}

// `rfind(..., 0) == 0` is a prefix test, so other info lines are skipped and the size of the
// result is the number of blocks committed while the capture was open.
std::vector<std::string> commits(const LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& text : log.texts("info")) {
    if (text.rfind("COMMIT", 0) == 0) found.push_back(text);
  }
  return found;
}

// `name` labels the failure output. `error` holds only the end of the log line, because check_rows
// takes the block for the rest from `message` itself, so an altered block is also expected to be
// printed as altered.
struct Row {
  std::string name;
  Verified<BlockResponse> message;
  std::string error;  // none: accepted
  // A refusal that synchronisation meets in its normal course: logged at
  // debug level, not as an error.
  bool routine = false;
};

// Each row on its own node at `prepare`'s state: a refused response logs its
// one error and changes nothing; an accepted one logs none and either
// commits the block or starts collecting its transactions.
void check_rows(const std::vector<Row>& rows, const std::function<void(Node&)>& prepare) {
  // Each row gets a new node because an accepted row moves the epoch or leaves an incomplete block
  // behind, and either would change the outcome of the rows after it.
  for (const auto& row : rows) {
    Node node;
    node.handler->initialize();
    prepare(node);
    const auto& state = node.handler->state();
    // `state` is a reference and follows the node, so the values to compare against have to be
    // copied out before the message is delivered.
    const auto height = state.height();
    const auto epoch = state.epoch();
    const auto requests = state.requests().size();
    // Commands and requests left over from `initialize` and `prepare` are dropped here; without
    // this the check that a refusal sends nothing would see them. For the same reason the log
    // capture is opened only now.
    node.out->clear();
    LogCapture log("tarvel_node::handler", spdlog::level::debug);
    node.message(tarvel_node::Message{tarvel_node::Responses{row.message}});
    const auto errors = log.texts("error");
    if (!row.error.empty()) {
      // Comparing with a vector of one element checks the text and also that no second error was
      // logged.
      const std::vector<std::string> refused{refusal(row.message.inner().block, row.error)};
      if (row.routine) {
        EXPECT_TRUE(errors.empty()) << row.name;
        // Other debug lines may be present, so the refusal is searched for instead of being
        // compared with the whole list.
        const auto debug = log.texts("debug");
        EXPECT_NE(std::find(debug.begin(), debug.end(), refused.front()), debug.end()) << row.name;
      } else {
        EXPECT_EQ(errors, refused) << row.name;
      }
      EXPECT_EQ(state.height(), height) << row.name;
      EXPECT_EQ(state.epoch(), epoch) << row.name;
      EXPECT_FALSE(state.incomplete_block()) << row.name;
      // A refused response must not use up the pending request for the block, or a bad answer from
      // one peer would stop the node from asking again.
      EXPECT_EQ(state.requests().size(), requests) << row.name;
      EXPECT_TRUE(node.out->commands.empty() && node.out->requests.empty()) << row.name;
    } else {
      // The streamed part runs only when the expectation fails, so `errors.front()` is reached
      // only with a non-empty list.
      EXPECT_TRUE(errors.empty()) << row.name << ": " << errors.front();
      // The epoch is compared and not the height, because a committed skip block raises the epoch
      // and leaves the height as it was. The other alternative covers a block whose transactions
      // the node doesn't have yet: it is accepted but stays incomplete.
      EXPECT_TRUE(state.incomplete_block() || state.epoch() > epoch) << row.name;
    }
  }
}

// ---- The checks, on a node deciding height 1 ----------------------------------

TEST(HandlerBlockSync, ChecksOfTheNextBlock) {
  const auto& first = chain().blocks.front();
  const tarvel::Block& block = first.proof.block;
  // The hash of the unaltered block. The precommits below are made for it unless a row asks for
  // another hash.
  const auto hash = block.object_hash();
  const Height epoch = *block.epoch();
  const auto& txs = first.tx_hashes;
  // Signer and index are the same validator here, so these precommits are sound apart from a round
  // a row may choose to vary.
  auto pc = [&](std::size_t v, std::uint32_t round = 1) { return precommit(v, v, epoch, round, hash); };
  auto valid = [&](std::vector<std::size_t> validators, std::uint32_t round = 1) {
    std::vector<Verified<tarvel::Precommit>> out;
    for (auto v : validators) out.push_back(pc(v, round));
    return out;
  };
  auto with = [&](std::vector<Verified<tarvel::Precommit>> precommits) {
    return response(0, block, bytes_of(precommits), txs);
  };
  // Five strings are one more than the four validators. The count is checked before anything is
  // decoded: five or two of these strings are refused for their number, and only three, a possible
  // quorum, get as far as the decoding error.
  const std::vector<Bytes> garbage(5, Bytes{0x0a, 0x03, 0x01, 0x02, 0x03});
  // The expected text is taken from the decoder itself, run on the same three strings, so the row
  // doesn't depend on how that error is worded.
  const auto garbage_error = tarvel_node::into_verified(std::vector<Bytes>(3, garbage[0])).error().message();
  auto forged = pc(3).to_bytes();
  // Flipping one bit close to the end leaves a message that still decodes, so the refusal comes
  // from the signature check and not from the decoder.
  forged[forged.size() - 3] ^= 0x01;
  // The four validators have indices 0 to 3, so 7 names nobody although the signature of validator
  // 3 is genuine.
  const auto seven = precommit(3, 7, epoch, 1, hash);
  const auto last_index = precommit(3, 65535, epoch, 1, hash);
  const auto stranger = precommit(2, 3, epoch, 1, hash);
  // From here each precommit differs from a sound one in a single field, so that only the check of
  // that field can refuse it.
  const auto other_block = precommit(3, 3, epoch, 1, hash_of(9));
  const auto other_epoch = precommit(3, 3, epoch.next(), 1, hash);
  const auto round_two = pc(3, 2);

  // The altered blocks below have other hashes than the one their precommits were signed for.
  // Their rows still expect the header's own error, which fixes the order of the checks: epoch,
  // parent and proposer come before the precommits are compared with the block.
  tarvel::Block no_epoch = block;
  no_epoch.additional_headers.headers.erase("epoch");
  tarvel::Block other_parent = block;
  other_parent.prev_hash = hash_of(4);
  tarvel::Block no_proposer = block;
  no_proposer.additional_headers.headers.erase("proposer_id");
  tarvel::Block bad_proposer = block;
  bad_proposer.additional_headers.headers["proposer_id"] = {1};
  const auto proposer_error = bad_proposer.read_header<tarvel::ProposerId>().error().message();
  // The block and its precommits stay intact and only the list beside them grows by one hash, so
  // the list no longer gives the `tx_hash` in the header.
  auto more_txs = txs;
  more_txs.push_back(hash_of(8));
  // A sound response for height 2, refused only because the node is still deciding height 1 and
  // has not asked for it.
  const auto second = block_response(0, 2, chain().blocks[1]);
  // Serves only to read the last block hash that a node holds before any commit, which the refusal
  // of another parent prints.
  Node fresh;
  const auto genesis = fresh.handler->blockchain().as_ref().last_hash();

  // In the names, c is the number of precommits. With four validators a quorum is three, so 2 is
  // too few, 3 and 4 pass in any order, and 5 is more than there are validators. The repeat with
  // other faults also has a wrong epoch, round and hash, and still gets the repeat error, so that
  // check comes first. Round 5 passes because the rounds need only agree among themselves, not
  // with the node's round.
  check_rows(
      {
          {"c = 3", with(valid({0, 1, 3})), ""},
          {"c = 4", with(valid({3, 2, 1, 0})), ""},
          {"c = 2", with(valid({0, 1})), "Received block without consensus"},
          {"c = 5", with({pc(0), pc(1), pc(2), pc(3), pc(0)}), "Wrong precommits count in block"},
          {"n + 1 garbage strings", response(0, block, garbage, txs), "Wrong precommits count in block"},
          {"two garbage strings", response(0, block, {garbage[0], garbage[1]}, txs), "Received block without consensus"},
          {"three garbage strings", response(0, block, {garbage[0], garbage[1], garbage[2]}, txs), garbage_error},
          {"a forged signature", response(0, block, {pc(0).to_bytes(), pc(1).to_bytes(), forged}, txs),
           "Failed to verify signature."},
          {"a repeated validator", with({pc(0), pc(0), pc(1)}), "Several precommits from one validator in block"},
          {"index 7", with({pc(0), pc(1), seven}),
           "Received precommit with wrong validator, precommit=" + tarvel_node::debug_string(seven)},
          {"index 65535", with({pc(0), pc(1), last_index}),
           "Received precommit with wrong validator, precommit=" + tarvel_node::debug_string(last_index)},
          {"a repeat with other faults", with({pc(0), pc(1), precommit(3, 0, epoch.next(), 2, hash_of(9))}),
           "Several precommits from one validator in block"},
          {"another validator's index", with({pc(0), pc(1), stranger}),
           "Received precommit with different validator id, validator_id = 3, validator_key: " + tarvel_crypto::debug_string(key_of(3)) +
               ", author_key = " + tarvel_crypto::debug_string(key_of(2))},
          {"another block", with({pc(0), pc(1), other_block}),
           "Received precommit with wrong block_hash, precommit=" + tarvel_node::debug_string(other_block)},
          {"another epoch", with({pc(0), pc(1), other_epoch}),
           "Received precommit belonging to wrong epoch, precommit=" + tarvel_node::debug_string(other_epoch)},
          {"mixed rounds", with({pc(0), pc(1), round_two}),
           "Received precommit with the different rounds, precommit=" + tarvel_node::debug_string(round_two)},
          {"one round other than the node's", with(valid({0, 1, 3}, 5)), ""},
          {"addressed to another peer", response(1, block, bytes_of(valid({0, 1, 3})), txs, 3),
           "Received block intended for another peer, to=" + tarvel_crypto::debug_string(key_of(3)) +
               ", from=" + tarvel_crypto::debug_string(key_of(1))},
          {"from outside the connect list", response(9, block, bytes_of(valid({0, 1, 3})), txs),
           "Received request message from peer = " + tarvel_crypto::debug_string(key_of(9)) + " which not in ConnectList."},
          {"no epoch", response(0, no_epoch, bytes_of(valid({0, 1, 3})), txs), "Received block without `epoch` field"},
          {"the block after", second,
           "Received block has inappropriate height or epoch, msg=" + tarvel_node::debug_string(second)},
          {"another parent", response(0, other_parent, bytes_of(valid({0, 1, 3})), txs),
           "Received block prev_hash is distinct from the one in db, block=" +
               tarvel_node::debug_string(response(0, other_parent, bytes_of(valid({0, 1, 3})), txs)) +
               ", block.prev_hash=" + tarvel_crypto::debug_string(hash_of(4)) +
               ", db.last_block_hash=" + tarvel_crypto::debug_string(genesis)},
          {"no proposer", response(0, no_proposer, bytes_of(valid({0, 1, 3})), txs),
           "Received block without `proposer_id` header"},
          {"an unreadable proposer", response(0, bad_proposer, bytes_of(valid({0, 1, 3})), txs), proposer_error},
          {"another transaction list", response(0, block, bytes_of(valid({0, 1, 3})), more_txs),
           "Received block has invalid tx_hash, msg=" + tarvel::debug_string(block)},
      },
      [](Node&) {});
}

// ---- Skip blocks, on a node that committed the chain -----------------------

void sync_chain(Node& node) {
  // The blocks go in by height, since each must be the next one when it arrives. Its transactions
  // go in first, so that it is committed at once instead of waiting for them to be collected.
  for (const auto& block : chain().blocks) {
    for (const auto& tx : block.txs) (void)node.steps().handle_tx(tx);
    node.steps().handle_block_response(block_response(0, 2, block));
  }
  // A failed ASSERT leaves only this function, not the test that called it; the caller then goes
  // on with a node that is short of blocks.
  ASSERT_EQ(node.committed_height().value, chain().blocks.size());
}

TEST(HandlerBlockSync, SkipBlockOverTheLastHeight) {
  const auto& skip = chain().skip;
  const auto& last = chain().blocks.back();
  const Height last_epoch = *last.proof.block.epoch();
  // The rows depend on these two properties of the prepared chain: a real skip block, with an
  // epoch above that of the last block.
  ASSERT_TRUE(skip.block.is_skip());
  ASSERT_GT(*skip.block.epoch(), last_epoch);
  // The precommits are still those of the unaltered skip block, so the epoch has to be what
  // refuses it, before the precommits are looked at.
  tarvel::Block older = skip.block;
  older.add_epoch(last_epoch);  // below the node's epoch, which is one above it
  const auto older_response = block_response(0, 2, tarvel::BlockProof{older, skip.precommits}, {});
  // A block the node already has is what a slow second peer would send, so it is expected at debug
  // level, unlike a skip block that lists transactions.
  const auto last_again = block_response(0, 2, last);
  check_rows(
      {
          {"not older than the node's epoch", block_response(0, 2, skip, {}), ""},
          {"older than the node's epoch", older_response,
           "Received block has inappropriate height or epoch, msg=" + tarvel_node::debug_string(older_response), true},
          {"with transactions", block_response(0, 2, skip, {hash_of(1)}), "Received block skip with non-empty transactions"},
          {"the last block again", last_again,
           "Received block has inappropriate height or epoch, msg=" + tarvel_node::debug_string(last_again), true},
      },
      sync_chain);

  // check_rows only shows that the epoch grew. This node checks the exact result: the epoch right
  // after the skip block's, an unchanged height, and the skip block stored in its own entry.
  Node node;
  node.handler->initialize();
  sync_chain(node);
  const auto height = node.handler->state().height();
  node.steps().handle_block_response(block_response(0, 2, skip, {}));
  EXPECT_EQ(node.handler->state().epoch(), skip.block.epoch()->next());
  EXPECT_EQ(node.handler->state().height(), height);
  auto snapshot = node.db->snapshot();
  EXPECT_EQ(node.schema(snapshot.get()).block_skip()->object_hash(), skip.block.object_hash());
}

// ---- Acceptance ----------------------------------------------------------------

const std::regex& sync_commit_line() {
  // A block committed through synchronisation prints `round=?` in place of a number. The hash is
  // 64 hex digits, and `regex_match` needs the pattern to cover the whole line.
  static const std::regex line(R"(COMMIT ====== epoch=\d+, height=\d+, proposer=\d+, round=\?, committed=\d+, pool=\d+, hash=[0-9a-f]{64})");
  return line;
}

// A block this node executed itself (from the same propose) is committed as
// it is, without looking for its transactions again.
TEST(HandlerBlockSync, BlockAlreadyExecutedIsCommittedDirectly) {
  const auto& first = chain().blocks.front();
  const auto& block = first.proof.block;
  // The propose below is written with epoch 1, so the prepared block must have that epoch too, or
  // executing the propose would give another block.
  ASSERT_EQ(*block.epoch(), Height{1});
  Node node;
  node.handler->initialize();
  auto& state = node.steps().state();
  for (const auto& tx : first.txs) ASSERT_TRUE(node.steps().handle_tx(tx));
  // The first dereference unwraps the result of reading the header, the second the value that may
  // be absent from it.
  const auto proposer = **block.read_header<tarvel::ProposerId>();
  // To arrive at the same block, the propose repeats the proposer, epoch, parent and transaction
  // list of the prepared one, and is signed with that proposer's key.
  auto propose = signed_by(proposer.value, tarvel_node::Propose{proposer, Height{1}, first.proof.precommits[0].inner().round,
                                                                state.last_hash(), first.tx_hashes, false});
  // Taken now because `propose` is moved into the state below and can't be read afterwards.
  const auto propose_hash = propose.object_hash();
  {
    // The schema is built on the raw pointer of the snapshot, so the snapshot has to be declared
    // first and outlive it.
    auto snapshot = node.db->snapshot();
    auto schema = node.schema(snapshot.get());
    ASSERT_TRUE(state.add_propose(std::move(propose), node.handler->mempool(), schema.transactions(),
                                  schema.transactions_pool()));
  }
  // This equality is the precondition of the test: only when the node's own execution gave this
  // very hash can the response be matched with it.
  ASSERT_EQ(node.steps().execute(propose_hash), block.object_hash());
  // Collecting the block again would find its transactions missing now.
  node.steps().mempool().mutable_tx_cache().entries.clear();

  LogCapture log("tarvel_node::handler", spdlog::level::info);
  node.steps().handle_block_response(block_response(0, 2, first));
  EXPECT_EQ(node.committed_height(), Height{1});
  const auto lines = commits(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], sync_commit_line())) << lines[0];
}

TEST(HandlerBlockSync, BlockWithKnownTransactionsIsCommittedAtOnceAndTheNextIsAskedFor) {
  const auto& first = chain().blocks.front();
  Node node;
  node.handler->initialize();
  for (const auto& tx : first.txs) ASSERT_TRUE(node.steps().handle_tx(tx));
  // Validator 1 is ahead; validator 3 is too, but without a known `Connect`.
  node.steps().handle_connect(connect_of(1));
  // The last argument is the height the peer is deciding, so a peer at 5 holds blocks 1 to 4.
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 9, 5)}});
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(3, 9, 5)}});
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  node.steps().handle_block_response(block_response(0, 2, first));
  EXPECT_EQ(node.committed_height(), Height{1});
  const auto lines = commits(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], sync_commit_line())) << lines[0];
  const auto& requests = node.handler->state().requests();
  // One entry in all: the request for height 1 is gone with the commit, and height 2 has taken its
  // place.
  ASSERT_EQ(requests.size(), 1u);
  const auto next = requests.find(RequestData{RequestData::Block{Height{2}}});
  ASSERT_NE(next, requests.end());
  // Validator 3 reported the same height but is left out, because the node has no `Connect` from
  // it.
  EXPECT_EQ(next->second.known_peers, (std::unordered_set<tarvel_crypto::PublicKey>{key_of(1)}));
}

// ---- Catching up ---------------------------------------------------------------

// A node far behind registers the next block with the request cycle and
// asks at once for the blocks after it, up to the window, spread over the
// peers that hold them, so that several answer together. A status or a
// commit asks again only for those not answered within the retry time, of
// the next peer.
TEST(HandlerBlockSync, CatchingUpAsksForAWindowOfBlocksFromThePeersAhead) {
  Node node;
  node.handler->initialize();
  // The `Connect` messages come first, since a peer without one is not counted as a source for the
  // next block.
  for (std::size_t v : {0, 1, 3}) node.steps().handle_connect(connect_of(v));
  node.out->clear();
  for (std::size_t v : {0, 1, 3}) node.message(tarvel_node::Message{tarvel_node::Service{status_of(v, 90, 100)}});
  const auto& requests = node.handler->state().requests();
  EXPECT_TRUE(requests.contains(RequestData{RequestData::Block{Height{1}}}));
  // Collects the block requests sent since `out` was last cleared, by height. `emplace` fails for
  // a height already present, which is how a block asked for twice is noticed. The map is sorted,
  // so its two ends give the lowest and the highest height asked for.
  auto asked = [&] {
    std::map<std::uint64_t, tarvel_crypto::PublicKey> by_height;
    for (const auto& [to, request] : node.sent_of<tarvel_node::BlockRequest>()) {
      EXPECT_TRUE(by_height.emplace(request.inner().height.value, to).second) << "asked twice";
    }
    return by_height;
  };
  // The first status asked its sender for the window; the others asked
  // for nothing more.
  const auto first = asked();
  // Height 1 is not among them, as it belongs to the request cycle and waits for its timeout. The
  // rest of the window, heights 2 to SYNC_WINDOW, is one fewer than the window.
  ASSERT_EQ(first.size(), tarvel_node::SYNC_WINDOW - 1);
  EXPECT_EQ(first.begin()->first, 2u);
  EXPECT_EQ(first.rbegin()->first, tarvel_node::SYNC_WINDOW);

  node.out->clear();
  // One millisecond short of the retry time nothing may be sent again. The single millisecond
  // added afterwards reaches it exactly, so the limit itself already counts as expired.
  node.now += std::chrono::milliseconds(tarvel_node::BLOCK_AHEAD_RETRY_MS - 1);
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 90, 100)}});
  EXPECT_TRUE(asked().empty());
  node.now += std::chrono::milliseconds(1);
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 90, 100)}});
  const auto second = asked();
  ASSERT_EQ(second.size(), tarvel_node::SYNC_WINDOW - 1);
  std::set<tarvel_crypto::PublicKey> peers;
  for (const auto& [height, to] : second) peers.insert(to);
  EXPECT_EQ(peers.size(), 3u);  // in flight to every peer ahead at once

  node.out->clear();
  // Another full retry time, counted from the second round of requests, so that all of them are
  // due again.
  node.now += std::chrono::milliseconds(tarvel_node::BLOCK_AHEAD_RETRY_MS);
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(3, 90, 100)}});
  const auto third = asked();
  ASSERT_EQ(third.size(), tarvel_node::SYNC_WINDOW - 1);
  // Compared height by height: a peer that left a block unanswered must not be the one asked for
  // it next.
  for (const auto& [height, to] : third) EXPECT_NE(to, second.at(height)) << height;
}

// Blocks that arrive ahead of the next one wait, unchecked, for their turn,
// and are then checked and committed in order; a block nobody asked for is
// refused as before.
TEST(HandlerBlockSync, BlocksArrivingAheadAreCommittedInTurn) {
  const auto& blocks = chain().blocks;
  // The third block is needed as the one that was not asked for.
  ASSERT_GE(blocks.size(), 3u);
  Node node;
  node.handler->initialize();
  // With all transactions known beforehand a block is committed as soon as its turn comes, so the
  // order of the commits shows nothing but the order of the blocks.
  for (std::size_t i = 0; i < 3; ++i) {
    for (const auto& tx : blocks[i].txs) ASSERT_TRUE(node.steps().handle_tx(tx));
  }
  node.steps().handle_connect(connect_of(1));
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 90, 3)}});  // holds blocks 1 and 2
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  {
    LogCapture errors("tarvel_node::handler", spdlog::level::err);
    node.steps().handle_block_response(block_response(1, 2, blocks[2]));  // height 3: not asked for
    // The count goes to one for height 3 and stays there for height 2, so the second block was
    // taken without an error.
    EXPECT_EQ(errors.texts("error").size(), 1u);
    node.steps().handle_block_response(block_response(1, 2, blocks[1]));  // height 2: kept
    EXPECT_EQ(errors.texts("error").size(), 1u);
  }
  EXPECT_EQ(node.committed_height(), Height{0});
  EXPECT_FALSE(node.handler->state().requests().contains(RequestData{RequestData::Block{Height{2}}}));

  node.steps().handle_block_response(block_response(1, 2, blocks[0]));
  // A single response moves the node from height 0 to 2: committing the first block brings up the
  // kept one within the same call.
  EXPECT_EQ(node.committed_height(), Height{2});
  const auto lines = commits(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("hash=" + blocks[0].proof.block.object_hash().to_hex())) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("hash=" + blocks[1].proof.block.object_hash().to_hex())) << lines[1];
}

// A block kept from ahead that fails its checks at its turn is logged like
// any refused block, and the block is asked for again.
TEST(HandlerBlockSync, AKeptBlockThatFailsItsChecksIsAskedForAgain) {
  const auto& blocks = chain().blocks;
  Node node;
  node.handler->initialize();
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& tx : blocks[i].txs) ASSERT_TRUE(node.steps().handle_tx(tx));
  }
  node.steps().handle_connect(connect_of(1));
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 90, 3)}});
  tarvel::Block forged = blocks[1].proof.block;
  forged.tx_count += 1;  // its precommits no longer match it
  // The response itself is properly signed and addressed; only the block inside disagrees with its
  // precommits.
  auto bad = block_response(1, 2, tarvel::BlockProof{forged, blocks[1].proof.precommits}, blocks[1].tx_hashes);
  node.steps().handle_block_response(bad);
  // Opened after the altered block was delivered, so the one error found below was logged at the
  // block's turn and not on its arrival.
  LogCapture errors("tarvel_node::handler", spdlog::level::err);
  node.steps().handle_block_response(block_response(1, 2, blocks[0]));
  // The fault in the kept block doesn't undo or hold up the commit of the block before it.
  EXPECT_EQ(node.committed_height(), Height{1});
  ASSERT_EQ(errors.texts("error").size(), 1u);
  EXPECT_NE(errors.texts("error")[0].find("Received precommit with wrong block_hash"), std::string::npos)
      << errors.texts("error")[0];
  EXPECT_TRUE(node.handler->state().requests().contains(RequestData{RequestData::Block{Height{2}}}));
}

// Missing transactions are asked of the sender and of every peer known to
// hold the block; the block is committed when the last one arrives through
// a transactions response. A second response meanwhile is refused.
TEST(HandlerBlockSync, MissingTransactionsAreCollectedFromTheSenderAndTheKnownHolders) {
  const auto& first = chain().blocks.front();
  // With at least two transactions there is a moment when some have arrived and others are
  // missing, which the loop at the end checks.
  ASSERT_GE(first.txs.size(), 2u);
  Node node;
  node.handler->initialize();
  for (std::size_t v : {1, 3}) {
    node.steps().handle_connect(connect_of(v));
    node.message(tarvel_node::Message{tarvel_node::Service{status_of(v, 9, 5)}});
  }
  ASSERT_EQ(node.handler->state().requests().at(RequestData{RequestData::Block{Height{1}}}).known_peers.size(), 2u);
  LogCapture log("tarvel_node::handler");
  // The sender is validator 0, which gave neither a `Connect` nor a status here, so its place
  // among the peers asked for transactions comes from the response alone.
  node.steps().handle_block_response(block_response(0, 2, first));
  auto& state = node.steps().state();
  ASSERT_TRUE(state.incomplete_block());
  EXPECT_EQ(state.incomplete_block()->unknown_txs.size(), first.txs.size());
  // The block is in hand, so its own request is replaced by the one for its transactions.
  EXPECT_FALSE(state.requests().contains(RequestData{RequestData::Block{Height{1}}}));
  const auto collecting = RequestData{RequestData::BlockTransactions{}};
  EXPECT_EQ(state.requests().at(collecting).known_peers,
            (std::unordered_set<tarvel_crypto::PublicKey>{key_of(0), key_of(1), key_of(3)}));
  const auto traces = log.texts("trace");
  EXPECT_NE(std::find(traces.begin(), traces.end(), "REQUEST TRANSACTIONS"), traces.end());

  // The request leaves at its timeout, listing the missing transactions.
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::Request{collecting, std::nullopt}});
  const auto asked = node.sent_of<tarvel_node::TransactionsRequest>();
  // Three peers are known, but one timeout asks only one of them.
  ASSERT_EQ(asked.size(), 1u);
  // Both lists are sorted before comparing, as the order in which the missing hashes are listed is
  // of no importance here.
  std::vector<tarvel_crypto::Hash> listed = asked[0].second.inner().txs;
  std::sort(listed.begin(), listed.end());
  auto expected = first.tx_hashes;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  {
    // A second copy while the first is collected is routine: debug, not error.
    LogCapture log("tarvel_node::handler", spdlog::level::debug);
    node.steps().handle_block_response(block_response(3, 2, first));
    EXPECT_TRUE(log.texts("error").empty());
    const auto debug = log.texts("debug");
    const auto refused = refusal(first.proof.block, "Already there is an incomplete block, msg=" +
                                                        tarvel::debug_string(first.proof.block));
    EXPECT_NE(std::find(debug.begin(), debug.end(), refused), debug.end());
  }

  LogCapture info("tarvel_node::handler", spdlog::level::info);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& tx : first.txs) bytes.push_back(tx.to_bytes());
  node.out->clear();
  node.message(tarvel_node::Message{tarvel_node::Responses{signed_by(0, tarvel_node::TransactionsResponse{key_of(2), bytes})}});
  // The transactions response only queues its contents for signature checking. Nothing is added to
  // the node until each message is handed back to it, as the loop does.
  const auto raw = node.to_verify();
  ASSERT_EQ(raw.size(), first.txs.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Checked before each delivery, the last included, so the commit can only have been caused by
    // the final transaction.
    EXPECT_EQ(node.committed_height(), Height{0}) << i;
    node.message(*tarvel_node::Message::from_bytes(raw[i]));
  }
  EXPECT_EQ(node.committed_height(), Height{1});
  EXPECT_FALSE(state.incomplete_block());
  const auto lines = commits(info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], sync_commit_line())) << lines[0];
  // Both peers are still ahead: the next block is asked of the first.
  const auto next = state.requests().find(RequestData{RequestData::Block{Height{2}}});
  ASSERT_NE(next, state.requests().end());
  EXPECT_EQ(next->second.known_peers.size(), 1u);
}

// When the one peer asked for the block's transactions has not answered,
// it is asked again rather than given up on, and a status from a peer ahead
// adds that peer to those asked: the node does not wait forever with every
// later block refused.
TEST(HandlerBlockSync, StatusFromAPeerAheadJoinsAnUnansweredCollection) {
  const auto& first = chain().blocks.front();
  Node node;
  node.handler->initialize();
  // With no other peer announced, validator 0 is the only one that can be asked, which is the case
  // in which a request could run out of peers.
  node.steps().handle_block_response(block_response(0, 2, first));
  auto& state = node.steps().state();
  ASSERT_TRUE(state.incomplete_block());
  const auto collecting = RequestData{RequestData::BlockTransactions{}};
  // This timeout names no peer and sends the first request. The one after it names validator 0 as
  // the peer that failed to answer.
  node.timeout(TimeoutKind{TimeoutKind::Request{collecting, std::nullopt}});
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::Request{collecting, key_of(0)}});
  ASSERT_TRUE(state.requests().contains(collecting));
  ASSERT_EQ(node.sent_of<tarvel_node::TransactionsRequest>().size(), 1u);
  EXPECT_EQ(node.sent_of<tarvel_node::TransactionsRequest>()[0].first, key_of(0));

  // Validator 1 joins the collection by its status alone, with no `Connect` handed over in this
  // test.
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 9, 5)}});
  ASSERT_TRUE(state.requests().contains(collecting));
  EXPECT_EQ(state.requests().at(collecting).known_peers,
            (std::unordered_set<tarvel_crypto::PublicKey>{key_of(0), key_of(1)}));
  // The transactions come in directly here, not through a transactions response, and the last one
  // completes the block all the same.
  for (const auto& tx : first.txs) (void)node.steps().handle_tx(tx);
  EXPECT_EQ(node.committed_height(), Height{1});
}

// A transaction the block is waiting for that fails the node's checks: a
// quorum precommitted a block this node finds invalid, and it stops.
TEST(HandlerBlockSync, AWaitedTransactionKnownAsInvalidStopsTheNode) {
  const auto keys = tarvel_node_testing::seeded_keypair(250);
  // The transaction is properly signed, so it is the node's own checks that reject it and not the
  // signature.
  auto invalid = Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{77, 0}, {}}, keys.public_key(), keys.secret_key());
  const std::vector<tarvel_crypto::Hash> txs = {invalid.object_hash()};
  tarvel::Block block = chain().blocks.front().proof.block;
  // Both fields must be set before the precommits are made, because they sign the hash of the
  // finished header. The response then passes every check and only the transaction itself is at
  // fault.
  block.tx_hash = tarvel_merkledb::HashTag::hash_list(txs);
  block.tx_count = 1;
  std::vector<Bytes> precommits;
  for (std::size_t v : {0, 1, 3}) precommits.push_back(precommit(v, v, *block.epoch(), 1, block.object_hash()).to_bytes());
  Node node;
  node.handler->initialize();
  node.steps().handle_block_response(response(0, block, precommits, txs));
  ASSERT_TRUE(node.handler->state().incomplete_block());
  // Refusing the transaction would leave the node waiting for it indefinitely while the other
  // validators move on, so this ends in a panic and not in a false result.
  EXPECT_THROW_MSG((void)node.steps().handle_tx(invalid), tarvel::Panic,
                   "Received a block with transaction known as invalid");
}

TEST(HandlerBlockSync, FullBlockWithoutABlockStops) {
  Node node;
  node.handler->initialize();
  // handle_full_block takes for granted that an incomplete block is saved; calling it without one
  // is a programming error and panics.
  EXPECT_THROW_MSG(node.steps().handle_full_block(), tarvel::Panic, "No saved block");
}

// ---- Pausing ---------------------------------------------------------------------

TEST(HandlerBlockSync, PausedNodeOnlyLogsAndCatchesUpOnceEnabled) {
  Node node;
  node.handler->initialize();
  node.steps().handle_connect(connect_of(1));
  node.message(tarvel_node::Message{tarvel_node::Service{status_of(1, 9, 5)}});
  auto& state = node.steps().state();
  // The status has already registered the request for block 1. It is removed so that any request
  // found later must have been made after the pause.
  state.mutable_requests().clear();
  node.handle(Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::SetConsensusEnabled{false}}});
  node.out->clear();
  {
    LogCapture log("tarvel_node::handler");
    node.steps().request_next_block();
    // The whole log is compared, each line as level and text, so the call may leave this trace
    // line and nothing else.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"trace|Not sending a request for the next block because the node is paused."});
  }
  EXPECT_TRUE(state.requests().empty());
  EXPECT_TRUE(node.out->commands.empty());

  // No new status is sent: enabling alone registers the request, from what validator 1 reported
  // before the pause.
  node.handle(Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::SetConsensusEnabled{true}}});
  ASSERT_TRUE(state.requests().contains(RequestData{RequestData::Block{Height{1}}}));
  node.timeout(TimeoutKind{TimeoutKind::Request{RequestData{RequestData::Block{Height{1}}}, std::nullopt}});
  const auto asked = node.sent_of<tarvel_node::BlockRequest>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, key_of(1));
  EXPECT_EQ(asked[0].second.inner(), (tarvel_node::BlockRequest{key_of(1), Height{1}, Height{}}));
}

}  // namespace
