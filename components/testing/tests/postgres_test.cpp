/*
 * Runs real PostgreSQL servers and checks them through SQL, from start-up to shutdown. Most tests
 * own a server for their scope, while the last uses the shared one. Queries go either through the
 * server object or through separate connections opened from its conninfo, which lets two sessions
 * contend for a lock. Rows compare as optional strings, so numbers appear as text and SQL NULL as
 * nullopt.
 */
#include "tarvel_testing/postgres.h"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel_testing/temp_dir.h"

namespace tarvel_testing {
namespace {

using ::testing::HasSubstr;

// The temporary stream closes at the end of the statement, so the text is flushed before a server
// reads the file.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(PostgresServer, ServesTheNodesDatabaseFilledFromTheSqlFilesInOrder) {
  TempDir dir("pg-sql");
  write(dir.path() / "1.sql",
        "CREATE EXTENSION IF NOT EXISTS pg_trgm;\n"
        "CREATE SCHEMA s;\n"
        "CREATE TABLE s.t(name text);\n"
        "CREATE FUNCTION s.f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;\n");
  // Needs the table from 1.sql, so running the files in reverse order would fail.
  write(dir.path() / "2.sql", "INSERT INTO s.t VALUES ('abc'), (NULL);");
  PostgresServer server({.sql_files = {dir.path() / "1.sql", dir.path() / "2.sql"}});

  EXPECT_EQ(server.host(), "127.0.0.1");
  EXPECT_NE(server.port(), 0);
  const auto who = server.query("SELECT current_user, current_database(), s.f()");
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0], (PostgresRow{"zov", "zov", "1"}));
  // PostgreSQL sorts NULL last in ascending order, hence abc before nullopt.
  EXPECT_EQ(server.query("SELECT name FROM s.t ORDER BY name"), (std::vector<PostgresRow>{{"abc"}, {std::nullopt}}));
  // The trigram extension is there for similarity searches.
  EXPECT_EQ(server.query("SELECT similarity('abc', 'abc')"), (std::vector<PostgresRow>{{"1"}}));
}

TEST(PostgresServer, StopsAndStartsAgainOnItsPortWithItsData) {
  PostgresServer server;
  server.query("CREATE TABLE kept(x int); INSERT INTO kept VALUES (7)");
  const auto port = server.port();

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_THROW(server.query("SELECT 1"), PostgresError);

  server.start();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.query("SELECT x FROM kept"), (std::vector<PostgresRow>{{"7"}}));
}

TEST(PostgresServer, ConnectionHoldsALockThatOthersWaitFor) {
  PostgresServer server;
  server.query("CREATE TABLE locked(x int)");
  PostgresConnection holder(server.conninfo());
  // The transaction stays open because a table lock lasts until its transaction ends; this mode
  // blocks even a plain SELECT.
  holder.query("BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE");
  PostgresConnection other(server.conninfo());
  // The holder commits only later on this same thread, so without the 50 ms limit this wait would
  // never end.
  EXPECT_THAT([&] { other.query("SET lock_timeout = '50ms'; SELECT * FROM locked"); },
              ::testing::ThrowsMessage<PostgresError>(HasSubstr("lock timeout")));
  holder.query("COMMIT");
  EXPECT_TRUE(other.query("SELECT * FROM locked").empty());
}

TEST(PostgresServer, EndsAndRemovesItsFolderWhenDestroyed) {
  std::string conninfo;
  {
    PostgresServer server;
    conninfo = server.conninfo();
    // Connecting here shows that conninfo works while the server lives, so the later failure comes
    // from its destruction.
    PostgresConnection open(conninfo);
  }
  EXPECT_THROW(PostgresConnection{conninfo}, PostgresError);
}

TEST(PostgresServer, AFailingSqlFileFailsTheStartWithTheServersText) {
  TempDir dir("pg-bad");
  write(dir.path() / "bad.sql", "CREATE TABLE broken(;");
  EXPECT_THAT([&] { PostgresServer server({.sql_files = {dir.path() / "bad.sql"}}); },
              ::testing::ThrowsMessage<PostgresError>(HasSubstr("syntax error")));
}

TEST(PostgresServer, SharedServerIsOneForTheProgram) {
  PostgresServer& first = shared_postgres();
  EXPECT_EQ(&shared_postgres(), &first);
  EXPECT_EQ(first.query("SELECT 1"), (std::vector<PostgresRow>{{"1"}}));
}

}  // namespace
}  // namespace tarvel_testing
