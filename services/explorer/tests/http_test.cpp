// The explorer's endpoints as clients reach them: a ledger on the service
// runtime with the explorer (2) and a toy service, whose endpoints the
// runtime pushes to the API manager, served on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "served_ledger.h"
#include "support.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/indexes/proof_path.h"
#include "tarvel_testing/async.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_api::testing::ClientResponse;
using tarvel_api::testing::http_request;
using tarvel_explorer_service::ExplorerFactory;
using tarvel_explorer_test::at;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::LedgerGenesis;
using tarvel_explorer_test::Tx;
using Json = nlohmann::ordered_json;
using namespace tarvel_explorer_service_test;

// The zero hash in hex. It serves both as the genesis block's `prev_hash` and as the hash of a
// transaction that does not exist.
const std::string kZeros(64, '0');


// A 200 keeps its body untouched, so the tests compare the exact text sent. Any other status is
// read as a problem body, of which only title and detail are kept; one that is absent becomes an
// empty string.
Answer answer(const ClientResponse& response) {
  if (response.status == 200) return Answer{200, "", response.body};
  const auto body = Json::parse(response.body, nullptr, false);
  return Answer{response.status, body.value("title", ""), body.value("detail", "")};
}

TEST_F(ServedLedger, GenesisBlock) {
  // The header's text is left without its closing brace, because the block answer goes on with
  // more members while the page closes it at once. The state hash is computed by the fixture; the
  // other hashes are fixed values.
  const std::string header =
      R"({"height":0,"tx_count":0,"prev_hash":")" + kZeros +
      R"(","tx_hash":"c6c0aa07f27493d2f2e5cff56c890a353a20086d6c25ec825128e12ae752b2d9","state_hash":")" +
      state_hash(0) +
      R"(","error_hash":"7324b5c72b51bb5d4c180f1109cfd347b60473882145841c39f3e584576296f9","additional_headers":{"headers":{"epoch":[0,0,0,0,0,0,0,0],"proposer_id":[0,0]}})";
  // Genesis has no precommits to take a median from, and its time is given as the Unix epoch.
  EXPECT_EQ(answer(get("v1/block?height=0")),
            (Answer{200, "", header + R"(,"precommits":[],"txs":[],"time":"1970-01-01T00:00:00Z"})"}));
  EXPECT_EQ(answer(get("v1/blocks?count=1&latest=0")),
            (Answer{200, "", R"({"range":{"start":0,"end":1},"blocks":[)" + header + "}]}"}));
  // Genesis has no transactions, so it is skipped, yet the range still covers it: [0,1) is what
  // was looked at, not what was returned.
  EXPECT_EQ(answer(get("v1/blocks?count=1&latest=0&skip_empty_blocks=true")),
            (Answer{200, "", R"({"range":{"start":0,"end":1},"blocks":[]})"}));
  // Nothing of the explorer on the private server.
  EXPECT_EQ(get("v1/block?height=0", private_port).status, 404u);
  // The artifact has no protocol-buffer sources.
  const auto sources = http_request(public_port, "GET",
                                    "/api/runtimes/builtin/proto-sources?type=artifact&name=tarvel-explorer-service&"
                                    "version=1.0.0");
  // The response is dereferenced next, so a request that got no answer ends the test here.
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(answer(*sources), (Answer{200, "", "[]"}));
}

// Follows one transaction through its states: submitted, pooled, then committed. The answers of
// the transaction and call status endpoints are compared along the way, and the error proof is
// finally checked by hand against the block header.
TEST_F(ServedLedger, OneTransactionFromSubmissionToBlock) {
  const auto accepted = Answer{200, "", R"({"tx_hash":")" + kT2Hash + R"("})"};
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})")), accepted);
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})")), accepted) << "a repost is accepted too";
  // The body may also be an array holding the fields by position instead of an object.
  EXPECT_EQ(answer(post(R"([")" + kT2 + R"("])")), accepted);
  // A media type with the +json suffix is read as JSON as well; `text/plain` is refused in the
  // `Errors` test.
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})", "application/merge-patch+json")), accepted);
  // One item for each of the four posts: nothing on this path drops a repeated transaction.
  // Whichever form the body had, the node is given the same bytes.
  for (int i = 0; i < 4; ++i) {
    std::optional<Tx> sent;
    ASSERT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Item);
    EXPECT_EQ(sent->raw().to_hex(), kT2);
  }

  // The test has taken the submissions off the channel itself, so the transaction gets into the
  // pool only through the next call. It is the same transaction as `kT2`, as the hash in the query
  // shows.
  const auto t2 = signed_call(2, 0);
  ledger->pool(std::vector<Tx>{t2});
  EXPECT_EQ(answer(get("v1/transactions?hash=" + kT2Hash)),
            (Answer{200, "", R"({"type":"in_pool","message":")" + kT2 + R"("})"}));
  // Being in the pool is enough to be found above, but not to have a call status.
  EXPECT_EQ(answer(get("v1/call_status/transaction?hash=" + kT2Hash)),
            (Answer{404, "Transaction not committed", "Unknown transaction hash (" + kT2Hash + ")"}));

  // Committed alone in block 1, with four precommits whose times are given
  // out of order; the median is the third earliest.
  ledger->commit({t2}, {at(400), at(100), at(300), at(200)});
  // The times sort to 100, 200, 300 and 400 nanoseconds, so the third one gives the fraction
  // .000000300.
  const std::string median = "2021-03-04T05:06:07.000000300Z";
  const auto block = Json::parse(get("v1/block?height=1").body);
  EXPECT_EQ(block["tx_hash"], "941ea2c78ae480bd8ac1c2a0c39cc94c65424709ad41374453598eb80b5df55e");
  // A block lists its transactions in short form, by hash and called method, without the message
  // itself.
  EXPECT_EQ(block["txs"].dump(), R"([{"tx_hash":")" + kT2Hash + R"(","call_info":{"instance_id":2,"method_id":0}}])");
  EXPECT_EQ(block["time"], median);
  // The size must be right before the loop below indexes the four entries.
  ASSERT_EQ(block["precommits"].size(), 4u);
  {
    const auto snapshot = ledger->snapshot();
    const auto stored = tarvel::SnapshotSchema(snapshot.get()).block_and_precommits(tarvel::Height{1});
    // The endpoint gives each precommit as the hex of its stored message, in the stored order and
    // not sorted by time.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(block["precommits"][i], stored->precommits[i].raw().to_hex());
  }

  const auto committed = get("v1/transactions?hash=" + kT2Hash).body;
  // The answer's text from its beginning up to the status code. The block holds a single
  // transaction, so the location proof needs no neighbouring hashes: `proof` is empty and the one
  // entry, at index 0 of length 1, is the transaction's hash. The call fails because it is
  // addressed to instance 2, the explorer itself, which reports that the interface is absent.
  const std::string start = R"({"type":"committed","message":")" + kT2 +
                            R"(","location":{"block_height":1,"position_in_block":0},"location_proof":{"proof":[],"entries":[[0,")" +
                            kT2Hash +
                            R"("]],"length":1},"status":{"type":"common_error","description":"The interface is absent in the service.","code":0)";
  // Comparing the cut text instead of asking whether it starts that way makes a failure print both
  // strings.
  EXPECT_EQ(committed.substr(0, start.size()), start);
  // The time comes last, after the status object. What lies between the two compared parts is not
  // checked here.
  EXPECT_TRUE(committed.ends_with(R"(},"time":")" + median + R"("})")) << committed;

  const auto status = Json::parse(get("v1/call_status/transaction?hash=" + kT2Hash).body);
  EXPECT_EQ(status["type"], "common_error");
  EXPECT_EQ(status["code"], 0);
  // The same call again, now with its proof. The expected keys are listed in order, and `type` and
  // `code` are not among them.
  const auto proof = Json::parse(get("v1/call_status/transaction?hash=" + kT2Hash + "&with_proof=true").body);
  std::vector<std::string> keys;
  for (const auto& item : proof.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block", "precommits", "call_proof", "error_description", "error_backtrace"}));
  // Ties the header inside the proof to the one from the block endpoint, so the root computed
  // below holds for both.
  EXPECT_EQ(proof["block"]["error_hash"], block["error_hash"]);
  EXPECT_EQ(proof["error_description"], "The interface is absent in the service.");
  // The block's only failed call: the proof is the one entry, whose map hash
  // is the header's error_hash.
  EXPECT_EQ(proof["call_proof"]["proof"].dump(), "[]");
  {
    const auto snapshot = ledger->snapshot();
    const auto records = tarvel::SnapshotSchema(snapshot.get()).call_records(tarvel::Height{1});
    // The transaction at position 0 is the only one in the block. Its record is read from the
    // ledger directly, because the hash needs the typed key and value, not their JSON.
    const auto call = records->get_proof(tarvel::CallInBlock::transaction(0)).call_proof;
    // Both assertions guard what follows: exactly one entry, and one that holds a value. An entry
    // for an absent key would have nothing to hash.
    ASSERT_EQ(call.entries.size(), 1u);
    ASSERT_TRUE(call.entries[0].value.has_value());
    // Rebuilds the root of a map with a single entry. The key's hash becomes a leaf path, which is
    // written in compressed form; that path and the hash of the value's bytes are combined into
    // the entry's hash, which is then wrapped as a map node. Leaving out the last step would give
    // a hash that never equals the header's.
    const auto key_hash = call.entries[0].key.object_hash();
    const auto path = mdb::ProofPath::leaf(key_hash.as_slice());
    // Sized for the largest path. `write_compressed` returns how many bytes it used, and only
    // those first `n` may go into the hash.
    std::array<std::uint8_t, mdb::ProofPath::kSize> compressed{};
    const auto n = path.write_compressed(compressed.data());
    const auto root = mdb::HashTag::hash_single_entry_map(
        tarvel_crypto::ByteSpan(compressed.data(), n), mdb::HashTag::hash_leaf(mdb::to_bytes(*call.entries[0].value)));
    EXPECT_EQ(mdb::HashTag::hash_map_node(root).to_hex(), block["error_hash"]);
  }
}

// A full pool refuses a submission with 503 and a problem-details body, and
// hands the node nothing; once there is room again the same bytes are taken.
TEST_F(ServedLedger, AFullPoolRefusesSubmissionsWith503) {
  // The limit is 2 and counts both the pooled transactions and those still on their way to the
  // node.
  auto admission = std::make_shared<tarvel::PoolAdmission>(2);
  ledger->blockchain().sender().set_pool_admission(admission);
  // Two pooled out of two: no place is left, although nothing is in flight.
  admission->set_pooled(2);
  const auto refused = post(R"({"tx_body":")" + kT2 + R"("})");
  EXPECT_EQ(answer(refused),
            (Answer{503, "Failed to add transaction to memory pool", "The transaction pool is full, try again later"}));
  // The refusal is a problem document, and `retry-after` tells the client to wait one second
  // before it tries again.
  EXPECT_EQ(refused.values("content-type"), std::vector<std::string>{"application/problem+json"});
  EXPECT_EQ(refused.values("retry-after"), std::vector<std::string>{"1"});
  std::optional<Tx> sent;
  EXPECT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Empty);
  // A refused submission must not keep a place reserved, or the pool would stay full after it had
  // emptied.
  EXPECT_EQ(admission->in_flight(), 0u);
  // Refused before any work on the body: a bad signature is not even looked at.
  auto bad_signature = kT2;
  bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';
  EXPECT_EQ(answer(post(R"({"tx_body":")" + bad_signature + R"("})")).status, 503u);

  // One pooled leaves exactly one place. The next post takes it, 1 pooled + 1 in flight = 2, so
  // the one after that is refused although the pooled count has not changed.
  admission->set_pooled(1);
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})")), (Answer{200, "", R"({"tx_hash":")" + kT2Hash + R"("})"}));
  EXPECT_EQ(admission->in_flight(), 1u);
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})")).status, 503u)
      << "the submission on its way holds the last place";
  ASSERT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Item);
  EXPECT_EQ(sent->raw().to_hex(), kT2);
  // Of the four posts in this test only one was accepted, so there is no second item.
  EXPECT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Empty);
}

TEST_F(ServedLedger, Errors) {
  ledger->commit({});  // the tip is 1
  auto bad_signature = kT2;
  bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';
  // Errors met while reading the query share one title and prefix; only the reason differs.
  const auto query_error = [](std::string detail) {
    return Answer{400, "Query parse error", "Query deserialize error: " + std::move(detail)};
  };
  const auto refused = [](std::string detail) {
    return Answer{400, "Failed to add transaction to memory pool", std::move(detail)};
  };
  struct Case {
    ClientResponse response;
    Answer expected;
  };
  // The requests are sent while this array is being built, in the order written, so all of them
  // meet the same ledger with tip 1 and a node that still listens. The entries cover query
  // parsing, the handlers' own checks and body parsing, and two show that a status query for a
  // service without errors succeeds even for id 99.
  const Case cases[] = {
      {get("v1/blocks?count=1001"), {400, "Invalid block request", "Max block count per request exceeded (1000)"}},
      {get("v1/blocks"), query_error("missing field `count`")},
      {get("v1/blocks?count=x"), query_error("invalid digit found in string")},
      {get("v1/blocks?count=1&skip_empty_blocks=1"), query_error("provided string was not `true` or `false`")},
      {get("v1/blocks?count=1&latest="), query_error("cannot parse integer from empty string")},
      {get("v1/transactions?hash=abc"), query_error("Invalid hex")},
      {get("v1/blocks?count=1&latest=2"),
       {404, "Block not found", "Requested latest height 2 is greater than the current blockchain height 1"}},
      {get("v1/block?height=2"),
       {404, "Failed to get block info", "Requested block height (2) exceeds the blockchain height (1)"}},
      {get("v1/transactions?hash=" + kZeros), {404, "Failed to get transaction info", R"({"type":"unknown"})"}},
      {get("v1/call_status/transaction?hash=" + kZeros),
       {404, "Transaction not committed", "Unknown transaction hash (" + kZeros + ")"}},
      {get("v1/call_status/after_transactions?height=2&service_id=7"),
       {404, "Block not found", "Block with height 2 is not yet created"}},
      {get("v1/call_status/before_transactions?height=0&service_id=99"), {200, "", R"({"type":"success"})"}},
      {get("v1/call_status/after_transactions?height=1&service_id=7"), {200, "", R"({"type":"success"})"}},
      {post(R"({"tx_body":"abc"})"), refused("odd number of hex digits")},
      {post(R"({"tx_body":")" + bad_signature + R"("})"), refused("Failed to verify signature.")},
      {post(R"({"tx_body":")" + signed_call(99, 0).raw().to_hex() + R"("})"),
       refused("Execution error with code `core:7` occurred: Cannot dispatch transaction to unknown service with ID 99")},
      {post("[]"),
       {400, "JSON body parse error",
        "Json deserialize error: invalid length 0, expected struct TransactionHex with 1 element at line 1 column 2"}},
      {post(R"({"tx_body":")" + kT2 + R"("})", "text/plain"), {400, "JSON body parse error", "Content type error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.response), c.expected);
  // The bound itself is allowed, and a count far above the chain's two blocks is no error.
  EXPECT_EQ(get("v1/blocks?count=1000").status, 200u);
  // Handler errors name the instance; reading errors come before it.
  EXPECT_EQ(Json::parse(get("v1/block?height=2").body)["source"], "2:explorer");
  // The missing `count` is found before the handler runs, so this problem body does not name an
  // instance.
  EXPECT_FALSE(Json::parse(get("v1/blocks").body).contains("source"));

  // Drops the node's receiving end. It has to come after the table, because from here on even a
  // valid submission fails with 500.
  ledger->node_channel().reset();
  EXPECT_EQ(answer(post(R"({"tx_body":")" + kT2 + R"("})")),
            (Answer{500, "Failed to add transaction",
                    "Failed to send API request to the node: the node is being shut down"}));
}

}  // namespace
