#pragma once
// The PostgreSQL connection pool that the registry's file store runs its
// statements through, and `POOL`, the process-wide slot that holds it.
//
// A pool opens no connection when it is made: its worker threads, one per
// connection and at most `PoolOptions::max_size`, start when statements
// arrive, and each opens its connection when it first needs one. Every libpq
// call and every wait on the server happens on those threads; a caller on an
// event loop awaits `execute`, which suspends its task and never blocks the
// loop. A connection that breaks is closed and never handed out again; an
// idle one that the server closed meanwhile is noticed before reuse.
//
// The pool never sees a password: libpq reads `PGPASSWORD` or its password
// file itself when the server asks, and every other setting left unset here
// comes from libpq's environment (`PGSSLMODE`, `PGCONNECT_TIMEOUT`, ...).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_crypto/crypto.h"

struct pg_result;

namespace vask {

// Where and as whom the pool connects.
struct PgSettings {
  // Host name, address, or a socket directory (a leading "/"), unchanged.
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string dbname;

  // `host` and `port` as given; user `PGUSER`, else "zov"; database
  // `PGDATABASE`, else "zov".
  static PgSettings from_environment(std::string host, std::uint16_t port);

  bool operator==(const PgSettings&) const = default;
};

// How long opening a connection may take.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{5000};
// How long a statement may wait for a free connection.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT_TIMEOUT{5000};
// The server's `statement_timeout` on every connection.
inline constexpr std::chrono::milliseconds DEFAULT_STATEMENT_TIMEOUT{30000};
// Connections per processor the process may run on.
inline constexpr std::size_t CONNECTIONS_PER_PROCESSOR = 4;
// A connection whose statement sent or answered more than this (parameters
// and values together) is closed afterwards instead of kept: the client
// library keeps its buffers at the largest size they reached, so a kept
// connection would hold a large upload's or download's size for good.
inline constexpr std::size_t LARGE_STATEMENT_BYTES = 1024 * 1024;

struct PoolOptions {
  // Connections open at once; 0 means `CONNECTIONS_PER_PROCESSOR` times the
  // processors the process may run on.
  std::size_t max_size = 0;
  std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  std::chrono::milliseconds wait_timeout = DEFAULT_WAIT_TIMEOUT;
  // Also bounds the wait for the server's answer on the client side: once
  // it has passed by another `connect_timeout`, the connection is taken for
  // dead and closed.
  std::chrono::milliseconds statement_timeout = DEFAULT_STATEMENT_TIMEOUT;
};

// Why a statement did not run to its end.
struct PoolError {
  enum class Kind {
    // No connection could be opened, or it broke during the statement.
    Unavailable,
    // No connection came free in time, connecting took too long, or the
    // server cancelled the statement at its time-out.
    TimedOut,
    // The server refused the statement, or its result is not what the
    // caller asked for (a NULL or a column of another type).
    Failed,
  };
  Kind kind = Kind::Failed;
  // libpq's or the server's text, or the pool's own. Holds no parameter.
  std::string detail;

  // "PostgreSQL unavailable: ", "PostgreSQL timed out: " or "PostgreSQL
  // statement failed: ", then `detail`.
  std::string message() const;

  bool operator==(const PoolError&) const = default;
};

// A statement parameter: text (sent as text; it must hold no NUL, which
// PostgreSQL text cannot hold and libpq would cut at) or bytes (sent as
// binary bytea with its length).
struct SqlParam {
  std::variant<std::string, tarvel_crypto::Bytes> value;

  static SqlParam text(std::string value) { return SqlParam{std::move(value)}; }
  static SqlParam bytea(tarvel_crypto::Bytes value) { return SqlParam{std::move(value)}; }
};

// The rows a statement returned. Columns arrive in binary form: a text
// column as its UTF-8 bytes, a bytea column as its bytes. Plain value, may
// move between threads.
class QueryResult {
 public:
  QueryResult();
  ~QueryResult();
  QueryResult(QueryResult&&) noexcept;
  QueryResult& operator=(QueryResult&&) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  std::size_t rows() const;
  std::size_t columns() const;
  // The value of a text-typed column (text, varchar, char, name); `Failed`
  // when it is NULL, of another type, or out of range.
  std::expected<std::string, PoolError> text(std::size_t row, std::size_t column) const;
  // The value of a bytea column; `Failed` likewise.
  std::expected<tarvel_crypto::Bytes, PoolError> bytes(std::size_t row, std::size_t column) const;

 private:
  friend class Pool;
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// A lazily connecting pool of PostgreSQL connections. Thread-safe.
class Pool {
 public:
  // Starts nothing and cannot fail.
  explicit Pool(PgSettings settings, PoolOptions options = {});
  // Fails what still waits for a connection (`Unavailable`), interrupts the
  // statements in progress, closes every connection and joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `statement` with `params` ($1, $2, ...) on its own, in autocommit,
  // on a connection of the pool, and completes with its rows. Await it from
  // a task on a single-threaded loop: the task waits there without blocking
  // the loop. A loop torn down meanwhile drops the answer.
  boost::asio::awaitable<std::expected<QueryResult, PoolError>> execute(std::string statement,
                                                                         std::vector<SqlParam> params) const;

  const PgSettings& settings() const;
  const PoolOptions& options() const;
  // Connections open now (for tests and statistics).
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool: empty at start, filled once before the node
// starts, only read afterwards.
class PoolSlot {
 public:
  PoolSlot() = default;
  // Closes the pool at the process's end.
  ~PoolSlot();
  PoolSlot(const PoolSlot&) = delete;
  PoolSlot& operator=(const PoolSlot&) = delete;

  // Stores `pool`; a second store stops the program with "Cannot set pool".
  void set(std::unique_ptr<Pool> pool);
  // The stored pool, or null while none is set.
  const Pool* get() const;

 private:
  std::atomic<Pool*> pool_{nullptr};
};

extern PoolSlot POOL;

}  // namespace vask
