/*
 * Runs the file store's SQL statements on the process-wide POOL and turns their answers into plain
 * values or HTTP errors. Each operation packs its parameters in the order the statement numbers
 * them, waits for run(), and then reads the result by column position. Pool errors, from running a
 * statement or from reading a cell, pass through answer_of(), which logs the details and hands
 * back only a general text. Lookups by a unique key end in single_row(), so their callers see an
 * error, nothing, or one value. Until POOL is set, every operation answers 503.
 */
#include "vask/file_store.h"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "vask/pool.h"
#include "tarvel_base/log.h"

namespace vask::file_store {
namespace {

using tarvel_api::Error;

// A failed statement or an unreadable cell gives 500; an unreachable server or a time-out gives
// 503.
Error answer_of(const PoolError& error) {
  tarvel::target_logger<"vask::file_store">()->warn("file store: {}", error.message());
  if (error.kind == PoolError::Kind::Failed) return store_error();
  return unavailable();
}

boost::asio::awaitable<std::expected<QueryResult, Error>> run(std::string_view statement,
                                                             std::vector<SqlParam> params) {
  const Pool* pool = POOL.get();
  if (pool == nullptr) {
    tarvel::target_logger<"vask::file_store">()->warn("file store: no PostgreSQL pool is set");
    co_return std::unexpected(unavailable());
  }
  // The pool gets its own copy of the statement and takes over the parameters, because a worker
  // thread uses them while this coroutine is suspended.
  auto result = co_await pool->execute(std::string(statement), std::move(params));
  if (!result) co_return std::unexpected(answer_of(result.error()));
  co_return std::move(*result);
}

// The single row of `rows`, or nothing when there is none; more than one
// row under a key that should be unique is a broken store.
template <typename T>
std::expected<std::optional<T>, Error> single_row(std::vector<T> rows, std::string_view key) {
  // `key` only names the key in the log, as in "2 rows under one login".
  if (rows.size() > 1) {
    tarvel::target_logger<"vask::file_store">()->warn("file store: {} rows under one {}", rows.size(), key);
    return std::unexpected(store_error());
  }
  // No row is a success with an empty value; the caller decides whether that means a 404 or a
  // refused login.
  if (rows.empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows.front()));
}

}  // namespace

Error unavailable() { return Error(503).detail("File store unavailable"); }
Error store_error() { return Error(500).detail("File store error"); }

Outcome<void> log_event(const tarvel_crypto::PublicKey& key, std::string_view event) {
  std::vector<SqlParam> params;
  params.push_back(SqlParam::text(key.to_hex()));
  params.push_back(SqlParam::text(std::string(event)));
  auto result = co_await run(LOG_EVENT, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, Error>{};
}

// The ids are returned as stored, without a check that they are hashes; the caller parses them.
Outcome<std::vector<std::string>> search(const std::string& name) {
  std::vector<SqlParam> params;
  params.push_back(SqlParam::text(name));
  auto result = co_await run(SEARCH, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<std::string> ids;
  for (std::size_t row = 0; row < result->rows(); ++row) {
    auto id = result->text(row, 0);
    // One NULL or wrongly typed cell fails the whole search rather than shortening the list.
    if (!id) co_return std::unexpected(answer_of(id.error()));
    ids.push_back(std::move(*id));
  }
  co_return ids;
}

Outcome<std::optional<tarvel_crypto::Bytes>> download(const tarvel_crypto::Hash& id) {
  std::vector<SqlParam> params;
  params.push_back(SqlParam::text(id.to_hex()));
  auto result = co_await run(DOWNLOAD, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // All rows are collected first, so that single_row() can notice a duplicate id instead of
  // quietly serving the first file.
  std::vector<tarvel_crypto::Bytes> files;
  for (std::size_t row = 0; row < result->rows(); ++row) {
    auto content = result->bytes(row, 0);
    if (!content) co_return std::unexpected(answer_of(content.error()));
    files.push_back(std::move(*content));
  }
  co_return single_row(std::move(files), "file id");
}

Outcome<std::optional<KeypairRow>> keypair(const std::string& login) {
  std::vector<SqlParam> params;
  params.push_back(SqlParam::text(login));
  auto result = co_await run(KEYPAIR, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<KeypairRow> rows;
  for (std::size_t row = 0; row < result->rows(); ++row) {
    // The columns are read by position: password, public key, private key. The KEYPAIR statement
    // must select them in this order.
    auto password = result->text(row, 0);
    auto public_key = result->text(row, 1);
    auto private_key = result->text(row, 2);
    // All three must be checked before the row is built, since taking the value of a failed cell
    // is undefined.
    if (!password) co_return std::unexpected(answer_of(password.error()));
    if (!public_key) co_return std::unexpected(answer_of(public_key.error()));
    if (!private_key) co_return std::unexpected(answer_of(private_key.error()));
    rows.push_back(KeypairRow{std::move(*public_key), StoredCredentials{std::move(*password), std::move(*private_key)}});
  }
  co_return single_row(std::move(rows), "login");
}

Outcome<void> insert_file(const tarvel_crypto::Hash& id, const std::string& name, tarvel_crypto::Bytes content) {
  std::vector<SqlParam> params;
  params.push_back(SqlParam::text(id.to_hex()));
  params.push_back(SqlParam::text(name));
  // The content is moved, not copied, as files can be large. An empty file is sent as an empty
  // bytea, not as NULL.
  params.push_back(SqlParam::bytea(std::move(content)));
  auto result = co_await run(INSERT_FILE, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace vask::file_store
