#pragma once
// A throwaway PostgreSQL server for tests that need a real one: a fresh
// cluster initialised into a temporary folder, its server started on a free
// loopback port (and a socket folder of its own), and the database the node
// uses made and filled from SQL files. Everything is stopped and removed when
// the object goes, also after a failed test; the server also dies with the
// thread that started it, so a test program that is killed leaves nothing
// running. Create and destroy it on one thread (normally the main one);
// `query` may be called from any thread.
//
// The binaries are those of `pg_config --bindir`. initdb and the server
// refuse to run as root, so a root test process runs them as the `postgres`
// account, in a folder under /tmp that account can reach. One initialised
// cluster is kept under /tmp as a template and copied for each server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

struct pg_conn;

namespace tarvel_testing {

// A failure to start, stop or talk to the test server: the test cannot go on.
struct PostgresError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PostgresOptions {
  // The role that owns the cluster (a superuser, trusted without password)
  // and the database made for the tests. The node's defaults.
  std::string user = "zov";
  std::string database = "zov";
  // Run in order against `database` once it exists, each in one go.
  std::vector<std::filesystem::path> sql_files;
};

// One row of a query's answer: each column in text form, empty for NULL.
using PostgresRow = std::vector<std::optional<std::string>>;

// An open connection to the test server, for tests that hold a transaction
// or a lock while the code under test works. Not shared between threads.
class PostgresConnection {
 public:
  // Throws PostgresError when the connection fails.
  explicit PostgresConnection(const std::string& conninfo);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs `sql` (one or more statements, no parameters) and returns the rows
  // of the last one; throws PostgresError with the server's text on failure.
  std::vector<PostgresRow> query(const std::string& sql);

 private:
  pg_conn* conn_;
};

class PostgresServer {
 public:
  // Initialises, starts and fills the cluster; throws PostgresError with the
  // server's log when any step fails (nothing is left behind then).
  explicit PostgresServer(PostgresOptions options = {});
  // Stops the server and removes its folder.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Where clients reach the server: "127.0.0.1" and a port of its own.
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& database() const { return options_.database; }
  // A libpq connection string for `database` (or another database).
  std::string conninfo() const;
  std::string conninfo(const std::string& database) const;

  // Runs `sql` on a fresh connection to `database`; see
  // PostgresConnection::query.
  std::vector<PostgresRow> query(const std::string& sql) const;

  // Stops the server (fast shutdown) and waits for it to end; the data stay.
  void stop();
  // Starts it again on the same port with the same data and waits until it
  // accepts connections. Throws PostgresError if it does not come up.
  void start();
  bool running() const { return pid_ > 0; }

 private:
  void init_cluster();
  void copy_data(const std::filesystem::path& from);
  void launch();
  void wait_ready();
  void remove_folder() noexcept;
  std::string log_text() const;

  PostgresOptions options_;
  std::filesystem::path root_;  // the temporary folder holding everything
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::pair<uid_t, gid_t>> run_as_;  // set when the tests run as root
};

// One server for the whole test program, started on first use with the
// given options (later calls' options are ignored) and stopped when the
// tests end. Only for test programs run by GoogleTest.
PostgresServer& shared_postgres(const PostgresOptions& options = {});

}  // namespace tarvel_testing
