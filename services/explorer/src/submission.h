#pragma once
// A submitted transaction's way into the node, shared by the REST route and
// the websocket hub so that both refuse and fail with the same texts: first
// the synchronous check, then the hand-off to the node.

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_explorer/api.h"
#include "tarvel_merkledb/db.h"

namespace tarvel_explorer_service {

// A transaction that passed `checked_transaction`: the hash of its envelope
// encoded again (not of the submitted bytes), and the transaction.
using CheckedTransaction = std::pair<tarvel_crypto::Hash, tarvel::Verified<tarvel::AnyTx>>;

// How the dispatcher's check reads service statuses: through this thread's
// cache (`check_with_thread_cache`, the REST route) or straight from the
// snapshot (the websocket hub).
enum class StatusLookup { ThreadCache, Snapshot };

// Decodes `body`, hashes it, verifies its signature and runs the
// dispatcher's check against `snapshot`; otherwise the first failure's text.
// Never suspends.
std::expected<CheckedTransaction, std::string> checked_transaction(const tarvel_merkledb::Snapshot& snapshot,
                                                                   const tarvel_explorer::api::TransactionHex& body,
                                                                   StatusLookup lookup);

// Hands `transaction` to the node once awaited: the reply naming `hash`, or
// why the node did not take it (its pool is full: nothing was sent; or it
// no longer listens). A coroutine that owns what it sends.
boost::asio::awaitable<std::expected<tarvel_explorer::api::TransactionResponse, tarvel::SubmitError>>
submit_transaction(tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>> sender, tarvel_crypto::Hash hash,
                   tarvel::Verified<tarvel::AnyTx> transaction);

// `submit_transaction` with the error as its text.
boost::asio::awaitable<std::expected<tarvel_explorer::api::TransactionResponse, std::string>> send_transaction(
    tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>> sender, tarvel_crypto::Hash hash,
    tarvel::Verified<tarvel::AnyTx> transaction);

}  // namespace tarvel_explorer_service
