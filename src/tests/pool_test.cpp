// The PostgreSQL pool against a real throwaway server (and, for the failures
// of reaching one, against ports where nothing or something mute listens).

#include "tarvel_testing/expect.h"
#include "vask/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_testing/async.h"
#include "tarvel_testing/postgres.h"

namespace vask {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = PoolError::Kind;
using Outcome = std::expected<QueryResult, PoolError>;
using tarvel_crypto::Bytes;
using tarvel_testing::PostgresRow;
using tarvel_testing::run_sync;

// Checks the connection pool one statement at a time: most tests build a Pool, send SQL through
// `execute`, which blocks until the coroutine ends, and compare the rows or the PoolError that
// comes back. Tests that need statements in flight together start them on a LoopThread and collect
// futures. Tests against a real database share one server, so those that depend on table contents
// begin with `empty_registry`, and the test that stops its server makes one for itself. Where no
// database should answer, a Listener supplies a refusing or silent port.
tarvel_testing::PostgresOptions registry_database() { return {.sql_files = {VASK_SQL_FILE}}; }

// The server shared by this program's tests, its registry tables emptied.
tarvel_testing::PostgresServer& empty_registry() {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  // The server outlives a single test, so rows left by an earlier one would otherwise show up in
  // the exact row lists compared later.
  server.query("TRUNCATE vask.files, vask.logs, vask.users");
  return server;
}

PgSettings settings_of(const tarvel_testing::PostgresServer& server) {
  return PgSettings{server.host(), server.port(), server.user(), server.database()};
}

// Holds up the calling thread until the statement has ended, so two statements can't overlap
// through this helper; LoopThread serves for that. SQL and connection failures come back as the
// error half of the Outcome.
Outcome execute(const Pool& pool, std::string statement, std::vector<SqlParam> params = {}) {
  return run_sync(pool.execute(std::move(statement), std::move(params)));
}

// A loopback TCP socket that listens; `mute` ones accept nobody's data and
// answer nothing.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
    // `getsockname` then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The kernel completes the handshake of queued clients by itself, so a client's TCP connect
    // succeeds even if `accept_one` is never called. What the client then waits for in vain is the
    // first reply.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() {
    // `close` leaves -1 behind, which keeps the descriptor from being closed a second time here,
    // when its number may already belong to something else.
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for a client to connect and keeps its connection open, silent.
  void accept_one() { accepted_ = ::accept(fd_, nullptr, nullptr); }
  // Stops listening: the port refuses connections from now on.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

// A loop on a thread of its own, for statements that run side by side.
class LoopThread {
 public:
  // Without the guard, `run` would return at once for lack of work and later statements would
  // never be executed.
  LoopThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    // Dropping the guard lets `run` return once the statements already started have ended, and the
    // join waits for that. A statement that never ends would therefore block this destructor.
    guard_.reset();
    thread_.join();
  }
  std::future<Outcome> start(const Pool& pool, std::string statement) {
    // The coroutine runs on the loop's thread while the caller keeps only a future, so the test
    // can go on, start more statements or wait for this one.
    return asio::co_spawn(io_, pool.execute(std::move(statement), {}), asio::use_future);
  }

 private:
  // Members are built in this order: the guard needs the context, and the thread, which uses both
  // as soon as it starts, has to come last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(PoolSlot, IsEmptyUntilSetAndRefusesASecondPool) {
  PoolSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto pool = std::make_unique<Pool>(PgSettings::from_environment("127.0.0.1", 5432));
  // The address is taken before the move, which leaves `pool` null.
  const Pool* first = pool.get();
  slot.set(std::move(pool));
  EXPECT_EQ(slot.get(), first);
  // A refused second pool must leave the first in place, as the check after it confirms.
  EXPECT_THROW_MSG(slot.set(std::make_unique<Pool>(PgSettings::from_environment("127.0.0.1", 5433))), tarvel::Panic,
                   "Cannot set pool");
  EXPECT_EQ(slot.get(), first);
}

TEST(PgSettings, TakesHostAndPortAsGivenAndTheRoleFromTheEnvironment) {
  struct Case {
    const char* user;
    const char* database;
    PgSettings expected;
  };
  // Role and database fall back to "zov" independently: giving only PGUSER=alice yields role alice
  // on database zov, not a database named after the role.
  const Case cases[] = {
      {nullptr, nullptr, {"db.example", 6000, "zov", "zov"}},
      {"alice", nullptr, {"db.example", 6000, "alice", "zov"}},
      {nullptr, "files", {"db.example", 6000, "zov", "files"}},
      {"alice", "files", {"db.example", 6000, "alice", "files"}},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each case also has to clear what the case
    // before it set; both variables are removed again after the loop.
    c.user ? ::setenv("PGUSER", c.user, 1) : ::unsetenv("PGUSER");
    c.database ? ::setenv("PGDATABASE", c.database, 1) : ::unsetenv("PGDATABASE");
    EXPECT_EQ(PgSettings::from_environment("db.example", 6000), c.expected);
  }
  ::unsetenv("PGUSER");
  ::unsetenv("PGDATABASE");
}

TEST(Pool, SizeDefaultsToFourConnectionsPerProcessor) {
  Pool pool(PgSettings::from_environment("127.0.0.1", 1));
  // The processor count differs between machines, so only its consequences are checked: at least
  // 4, and a multiple of 4. Eight processors, for example, would give 32.
  EXPECT_GE(pool.options().max_size, 4u);
  EXPECT_EQ(pool.options().max_size % 4, 0u);
  EXPECT_EQ(pool.options().connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(pool.options().wait_timeout, std::chrono::seconds(5));
  EXPECT_EQ(pool.options().statement_timeout, std::chrono::seconds(30));
}

TEST(Pool, ConnectsOnlyWhenAStatementComesAndReportsARefusedServerAsUnavailable) {
  // Binding and then closing yields a port number that was free a moment ago, so connecting to it
  // is refused at once instead of timing out.
  Listener listener;
  auto port = listener.port();
  listener.close();
  Pool pool(PgSettings::from_environment("127.0.0.1", port));
  EXPECT_EQ(pool.open_connections(), 0u);

  auto outcome = execute(pool, "SELECT 1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Unavailable);
  EXPECT_THAT(outcome.error().message(), StartsWith("PostgreSQL unavailable: "));
  // A failed attempt must not stay in the count, or it would use up a place in the pool.
  EXPECT_EQ(pool.open_connections(), 0u);
}

TEST(Pool, RefusesTextHoldingANulBeforeConnecting) {
  Pool pool(PgSettings::from_environment("127.0.0.1", 1));
  // The explicit length 7 covers five letters, the NUL and the x. Built from the literal alone,
  // the string would end at the NUL and hold just "admin".
  auto outcome = execute(pool, "SELECT $1, $2", {SqlParam::text("admin"), SqlParam::text(std::string("admin\0x", 7))});
  ASSERT_FALSE(outcome);
  // Parameters are counted from 1, as in the SQL, so the second one is reported as $2. The kind is
  // Failed, not Unavailable, since the server was never tried.
  EXPECT_EQ(outcome.error(), (PoolError{Kind::Failed, "text parameter $2 holds a NUL"}));
  EXPECT_EQ(pool.open_connections(), 0u);
}

TEST(Pool, GivesUpConnectingToAServerThatNeverAnswers) {
  // The TCP connection itself succeeds here, so the time limit has to cover the wait for the
  // server's first answer as well.
  Listener mute;
  Pool pool(PgSettings::from_environment("127.0.0.1", mute.port()),
            {.connect_timeout = std::chrono::milliseconds(200)});
  auto outcome = execute(pool, "SELECT 1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (PoolError{Kind::TimedOut, "connecting took longer than 200 ms"}));
  EXPECT_EQ(pool.open_connections(), 0u);
}

TEST(Pool, ClosingInterruptsAStatementInProgress) {
  Listener mute;
  // The future and the loop are declared outside the block so that they outlive the pool: the loop
  // must still be running to deliver the result of the interrupted statement.
  std::future<Outcome> pending;
  LoopThread loop;
  {
    // Ten minutes is far longer than the test should take, so a prompt end can come only from
    // closing the pool, not from the connect limit.
    Pool pool(PgSettings::from_environment("127.0.0.1", mute.port()),
              {.connect_timeout = std::chrono::minutes(10)});
    pending = loop.start(pool, "SELECT 1");
    // The worker is connecting once the mute server has its connection.
    mute.accept_one();
  }
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (PoolError{Kind::Unavailable, "the pool is closing"}));
}

TEST(Pool, BindsTextAndByteaParametersAndReadsBothBack) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server));
  // Holds a two-byte and a three-byte UTF-8 character, quotes and a literal $2. Pasting the value
  // into the SQL, or substituting parameters twice, would alter it.
  const std::string text = "na\xc3\xafve \xe2\x82\xac 'quoted' $2";
  // Zero bytes at both ends reveal any handling as a C string; 0xff is not valid UTF-8, and 0x27
  // and 0x5c are the quote and the backslash.
  const Bytes bytes = {0x00, 0xff, 0x27, 0x5c, 0x00};
  auto outcome = execute(pool, "SELECT $1::text, $2::bytea, ''::text, ''::bytea, octet_length($2)::text",
                         {SqlParam::text(text), SqlParam::bytea(bytes)});
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->rows(), 1u);
  ASSERT_EQ(outcome->columns(), 5u);
  EXPECT_EQ(outcome->text(0, 0), text);
  EXPECT_EQ(outcome->bytes(0, 1), bytes);
  // Empty text and empty bytea are values, not NULL, and must be read without an error.
  EXPECT_EQ(outcome->text(0, 2), "");
  EXPECT_EQ(outcome->bytes(0, 3), Bytes{});
  // The server counts the bytes itself, so 5 shows that the trailing zero arrived. The cast in the
  // query is needed because `text` refuses an integer column.
  EXPECT_EQ(outcome->text(0, 4), "5");
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, ClosesAConnectionThatCarriedALargeStatement) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server));
  // Within the bound with its short answer, the connection stays; past it,
  // sent or answered, it goes.
  const Bytes small(LARGE_STATEMENT_BYTES - 16, 0x61);
  // One byte past the bound is enough. The small value stays 16 bytes below it.
  const Bytes large(LARGE_STATEMENT_BYTES + 1, 0x61);
  auto kept = execute(pool, "SELECT octet_length($1)::text", {SqlParam::bytea(small)});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(pool.open_connections(), 1u);
  // Here the request is large and the answer only a few digits: the statement succeeds, yet its
  // connection is closed afterwards.
  auto sent = execute(pool, "SELECT octet_length($1)::text", {SqlParam::bytea(large)});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->text(0, 0), std::to_string(large.size()));
  EXPECT_EQ(pool.open_connections(), 0u);
  // The opposite direction: a short request with a large answer. Repeating the two hex digits 61 n
  // times and decoding them gives n bytes of 0x61, the same content as `large`.
  auto answered = execute(pool, "SELECT decode(repeat('61', $1::int), 'hex')",
                          {SqlParam::text(std::to_string(large.size()))});
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->bytes(0, 0), large);
  EXPECT_EQ(pool.open_connections(), 0u);
  // The next statement opens a fresh one.
  ASSERT_TRUE(execute(pool, "SELECT 1::text"));
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, RefusesNullsWrongTypesAndCellsOutOfRange) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server));
  // One row with a cell for each refusal: a NULL, an integer (type 23), a varchar (1043) and a
  // bytea (17). The bare 7 is deliberately left uncast.
  auto outcome = execute(pool, "SELECT NULL::text, 7, 'x'::varchar, 'y'::bytea");
  ASSERT_TRUE(outcome) << outcome.error().message();
  struct Case {
    std::expected<std::string, PoolError> got;
    std::string detail;
  };
  // Brings the result of `bytes` to the type of the table's `got`, so that both readers can share
  // one list of cases.
  auto as_text = [](std::expected<Bytes, PoolError> value) -> std::expected<std::string, PoolError> {
    if (!value) return std::unexpected(value.error());
    return std::string(value->begin(), value->end());
  };
  // Rows and columns count from 0. With one row of four columns, row 1 and column 4 are the first
  // positions out of range.
  const Case cases[] = {
      {outcome->text(0, 0), "column 0 is NULL"},
      {outcome->text(0, 1), "column 1 has type 23, not text"},
      {as_text(outcome->bytes(0, 2)), "column 2 has type 1043, not bytea"},
      {outcome->text(0, 3), "column 3 has type 17, not text"},
      {outcome->text(1, 0), "no column 0 in row 1"},
      {outcome->text(0, 4), "no column 4 in row 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.detail;
    EXPECT_EQ(c.got.error(), (PoolError{Kind::Failed, c.detail}));
  }
  // `text` accepts the varchar cell that `bytes` refused above.
  EXPECT_EQ(outcome->text(0, 2), "x");
}

TEST(Pool, KeepsTheConnectionAfterAFailedStatement) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server));
  auto wrong = execute(pool, "SELEC 1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::Failed);
  // The detail carries PostgreSQL's SQLSTATE in parentheses; 42601 is a syntax error.
  EXPECT_THAT(wrong.error().detail, HasSubstr("(42601)"));
  EXPECT_THAT(wrong.error().message(), StartsWith("PostgreSQL statement failed: syntax error"));

  // Each session has its own backend process, so equal process ids mean that both statements ran
  // on one connection.
  auto backend = execute(pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(backend);
  auto again = execute(pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(again);
  EXPECT_EQ(backend->text(0, 0), again->text(0, 0));
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, ServerCancelsAStatementAtItsTimeOut) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server), {.statement_timeout = std::chrono::milliseconds(300)});
  // Asking the server shows that the limit was handed to the session and is enforced there, not
  // merely timed by the client.
  auto shown = execute(pool, "SHOW statement_timeout");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text(0, 0), "300ms");

  auto slow = execute(pool, "SELECT pg_sleep(60)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Kind::TimedOut);
  // 57014 is the SQLSTATE of a cancelled query. It has to map to TimedOut, unlike the syntax
  // error, which maps to Failed.
  EXPECT_THAT(slow.error().detail, HasSubstr("(57014)"));
  EXPECT_TRUE(execute(pool, "SELECT 1"));
}

TEST(Pool, AStatementWaitsForAFreeConnectionOnlySoLong) {
  auto& server = empty_registry();
  // With a single place in the pool, one blocked statement is enough to make the next one wait.
  Pool pool(settings_of(server), {.max_size = 1, .wait_timeout = std::chrono::milliseconds(500)});
  tarvel_testing::PostgresConnection holder(server.conninfo());
  // This lock conflicts with the one an INSERT takes and lasts until the transaction ends, so the
  // INSERT hangs until `holder` commits. LOCK TABLE is allowed only inside a transaction, hence
  // the BEGIN.
  holder.query("BEGIN; LOCK TABLE vask.logs IN ACCESS EXCLUSIVE MODE");

  LoopThread loop;
  auto blocked = loop.start(pool, "INSERT INTO vask.logs(user_public_key, event_type) VALUES ('k', 'LOGIN')");
  // (Asked on fresh sessions: one in a transaction sees a frozen view.)
  ASSERT_TRUE(tarvel_testing::eventually([&] {
    // A count of 1 means that the INSERT has reached the server and holds the pool's connection.
    // Without this wait, the next statement might get the connection first and succeed.
    return server.query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")[0][0] == "1";
  }));
  // The one connection is busy: the next statement is not run.
  auto waiting = loop.start(pool, "SELECT 1").get();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), (PoolError{Kind::TimedOut, "no connection came free within 500 ms"}));

  // Releases the INSERT. The 500 ms limited only the wait for a connection, not a statement that
  // already had one, so it still succeeds.
  holder.query("COMMIT");
  auto inserted = blocked.get();
  EXPECT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, RunsStatementsSideBySideUpToItsSize) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server), {.max_size = 3});
  LoopThread loop;
  std::vector<std::future<Outcome>> results;
  // With three connections, 24 sleeps of 10 ms take about 80 ms, long enough for statements to
  // overlap and for the rest to queue.
  for (int i = 0; i < 24; ++i) results.push_back(loop.start(pool, "SELECT pg_sleep(0.01), 'done'::text"));
  for (auto& result : results) {
    auto outcome = result.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->text(0, 1), "done");
  }
  EXPECT_GE(pool.open_connections(), 1u);
  EXPECT_LE(pool.open_connections(), 3u);
  auto sessions = server.query("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'");
  // The extra one is the session that asks, which the server counts as a client backend too.
  EXPECT_LE(std::stoi(*sessions[0][0]), 3 + 1);
}

TEST(Pool, DropsAConnectionTheServerClosedAndReconnects) {
  // A server of its own, since stopping the shared one would break the other tests.
  tarvel_testing::PostgresServer server(registry_database());
  Pool pool(settings_of(server));
  ASSERT_TRUE(execute(pool, "SELECT 1"));
  EXPECT_EQ(pool.open_connections(), 1u);

  server.stop();
  // The pool still holds the connection that the stop has ended. The failure is reported as
  // Unavailable and the dead connection leaves the count.
  auto down = execute(pool, "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Unavailable);
  EXPECT_EQ(pool.open_connections(), 0u);

  // The pool keeps the settings it was built with, so it reconnects only if the server comes back
  // at the same address and port.
  server.start();
  auto up = execute(pool, "SELECT 'back'::text");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->text(0, 0), "back");
}

TEST(Pool, DropsAConnectionTerminatedWhileIdle) {
  auto& server = tarvel_testing::shared_postgres(registry_database());
  Pool pool(settings_of(server));
  // The process id tells the server which session to end: the pool's idle one.
  auto first = execute(pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(first);
  // Returns once the session has ended.
  EXPECT_EQ(server.query("SELECT pg_terminate_backend(" + *first->text(0, 0) + ", 10000)"),
            (std::vector<PostgresRow>{{"t"}}));
  // The terminated session is noticed before reuse: the statement runs on a
  // new one instead of failing.
  auto second = execute(pool, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->text(0, 0), first->text(0, 0));
  EXPECT_EQ(pool.open_connections(), 1u);
}

// The registry's database objects, as the file store's statements use them.
TEST(RegistrySql, StoresOneRowPerContentAndServesTheFileStoreStatements) {
  auto& server = empty_registry();
  Pool pool(settings_of(server));
  const std::string hi = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
  // Also 64 hexadecimal characters, but starting with a letter, so it sorts after `hi` in the
  // queries ordered by id.
  const std::string other = std::string(64, 'a');
  // As a bound parameter this must be stored as an ordinary name, and the table must survive it.
  const std::string hostile = "x'); DROP TABLE vask.files; --";
  auto insert = [&](const std::string& id, const std::string& name, Bytes content) {
    return execute(pool, "CALL vask.insert_file($1, $2, $3);",
                   {SqlParam::text(id), SqlParam::text(name), SqlParam::bytea(std::move(content))});
  };
  ASSERT_TRUE(insert(hi, "a.txt", {'h', 'i'}));
  // The same content again keeps the first row.
  ASSERT_TRUE(insert(hi, "b.txt", {'h', 'i'}));
  ASSERT_TRUE(insert(other, hostile, {}));
  // Two rows after three inserts: the name stays a.txt, not b.txt, and "6869" is the hex form of
  // the bytes h and i. Empty content is stored as an empty value.
  EXPECT_EQ(server.query("SELECT id, name, encode(blob, 'hex') FROM vask.files ORDER BY id"),
            (std::vector<PostgresRow>{{hi, "a.txt", "6869"}, {other, hostile, ""}}));
  auto bad = insert("not a hash", "c.txt", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Failed);

  auto blob = execute(pool, "SELECT blob::bytea FROM vask.files WHERE id = $1", {SqlParam::text(hi)});
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->rows(), 1u);
  EXPECT_EQ(blob->bytes(0, 0), (Bytes{'h', 'i'}));

  // The ordering ranks rows without filtering any out, so the unlike name is returned too, after
  // the exact match.
  auto found = execute(pool, "SELECT id FROM vask.files ORDER BY SIMILARITY(name, $1) DESC LIMIT 10;",
                       {SqlParam::text("a.txt")});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->rows(), 2u);
  EXPECT_EQ(found->text(0, 0), hi);
  EXPECT_EQ(found->text(1, 0), other);

  for (const char* event : {"LOGIN", "LOGOUT"}) {
    ASSERT_TRUE(execute(pool, "INSERT INTO vask.logs(user_public_key, event_type) VALUES ($1, $2)",
                        {SqlParam::text(hi), SqlParam::text(event)}));
  }
  // No time was given in the inserts, so the database must have filled in `created_at` itself.
  EXPECT_EQ(server.query("SELECT user_public_key, event_type, created_at IS NOT NULL FROM vask.logs ORDER BY id"),
            (std::vector<PostgresRow>{{hi, "LOGIN", "t"}, {hi, "LOGOUT", "t"}}));

  server.query("INSERT INTO vask.users VALUES ('alice', '$argon2id$...', 'pk', 'sk')");
  auto keys = execute(pool, "SELECT password, public_key, private_key FROM vask.users WHERE login = $1",
                      {SqlParam::text("alice")});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->rows(), 1u);
  EXPECT_EQ(keys->text(0, 1), "pk");
  EXPECT_EQ(keys->text(0, 2), "sk");
}

TEST(RegistrySql, LoadsTwiceWithoutChange) {
  auto& server = empty_registry();
  // This row is what the second load must leave untouched; the server already ran the script once
  // when it was set up.
  server.query("INSERT INTO vask.users VALUES ('bob', 'p', 'pk', 'sk')");
  tarvel_testing::PostgresConnection again(server.conninfo());
  std::ifstream file(VASK_SQL_FILE);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  again.query(text);
  EXPECT_EQ(server.query("SELECT login FROM vask.users"), (std::vector<PostgresRow>{{"bob"}}));
}

}  // namespace
}  // namespace vask
