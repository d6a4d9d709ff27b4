#pragma once
// The check of a submitted transaction, shared by the REST route and the
// websocket hub so that both refuse the same transactions with the same
// texts.

#include <expected>
#include <string>
#include <utility>

#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_explorer/api.h"
#include "tarvel_merkledb/db.h"

namespace tarvel_explorer_service {

// A transaction that passed `checked_transaction`: the hash of its envelope
// encoded again (not of the submitted bytes), and the transaction.
using CheckedTransaction = std::pair<tarvel_crypto::Hash, tarvel::Verified<tarvel::AnyTx>>;

// Decodes `body`, hashes it, verifies its signature and runs the
// dispatcher's check against `snapshot` through this thread's cache
// (`check_with_thread_cache`); otherwise the first failure's text. Never
// suspends.
std::expected<CheckedTransaction, std::string> checked_transaction(const tarvel_merkledb::Snapshot& snapshot,
                                                                   const tarvel_explorer::api::TransactionHex& body);

}  // namespace tarvel_explorer_service
