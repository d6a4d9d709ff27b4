/*
 * Checks submitted transactions and hands them to the node, for both the HTTP endpoint and the
 * websocket hub. `checked_transaction` decodes, verifies and checks, and yields the hash with the
 * verified transaction; the caller then moves both into `submit_transaction` or
 * `send_transaction`. The only state is a lookup cache per thread, so it needs no lock.
 */
#include "submission.h"

#include "tarvel_explorer_service/api.h"

namespace tarvel_explorer_service {

namespace mdb = tarvel_merkledb;
using tarvel::Height;
using Tx = tarvel::Verified<tarvel::AnyTx>;

namespace {

// The node's thread-local lookup cache with the height it was started at.
struct CheckCacheCell {
  tarvel::TxCheckCache cache;
  Height height{0};
};

thread_local CheckCacheCell CHECK_CACHE;

}  // namespace

tarvel::CallResult check_with_thread_cache(const mdb::Snapshot& snapshot, const Tx& transaction) {
  // The check never calls back into the endpoint and never suspends, so the
  // cell is not borrowed twice at once.
  auto& cell = CHECK_CACHE;
  const Height height = SnapshotSchema(&snapshot).height();
  // The cache is good for one height: filled at 7 and used with a snapshot at 8, it is replaced by
  // an empty one. Replacing it at capacity too bounds its memory.
  if (height != cell.height || cell.cache.len() >= CHECK_CACHE_CAPACITY) {
    cell.cache = tarvel::TxCheckCache();
    cell.height = height;
  }
  return tarvel::Blockchain::check_tx_with_cache(snapshot, transaction, cell.cache);
}

std::expected<CheckedTransaction, std::string> checked_transaction(const mdb::Snapshot& snapshot,
                                                                   const tarvel_explorer::api::TransactionHex& body,
                                                                   StatusLookup lookup) {
  auto message = tarvel::SignedMessage::from_hex(body.tx_body);
  if (!message) return std::unexpected(message.error().message());
  // The hash of the envelope encoded again, not of the submitted bytes.
  const auto hash = message->object_hash();
  // Consumes `message`, so the hash has to be taken before this.
  auto verified = std::move(*message).into_verified<tarvel::AnyTx>();
  if (!verified) return std::unexpected(verified.error().message());
  // Both ways run the node's check; only the first keeps lookups between calls.
  const auto checked = lookup == StatusLookup::ThreadCache ? check_with_thread_cache(snapshot, *verified)
                                                           : tarvel::Blockchain::check_tx(snapshot, *verified);
  if (!checked) {
    return std::unexpected(checked.error().message());
  }
  return CheckedTransaction{hash, std::move(*verified)};
}

boost::asio::awaitable<std::expected<tarvel_explorer::api::TransactionResponse, tarvel::SubmitError>>
submit_transaction(tarvel::ApiSender<Tx> sender, tarvel_crypto::Hash hash, Tx transaction) {
  auto sent = co_await sender.submit_transaction(std::move(transaction));
  if (!sent) co_return std::unexpected(sent.error());
  co_return tarvel_explorer::api::TransactionResponse::create(hash);
}

// Reduces the error to its text, which is all a websocket reply carries. Callers that must
// recognise a full pool use `submit_transaction`, which keeps the error's kind.
boost::asio::awaitable<std::expected<tarvel_explorer::api::TransactionResponse, std::string>> send_transaction(
    tarvel::ApiSender<Tx> sender, tarvel_crypto::Hash hash, Tx transaction) {
  auto sent = co_await submit_transaction(std::move(sender), hash, std::move(transaction));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return std::move(*sent);
}

}  // namespace tarvel_explorer_service
