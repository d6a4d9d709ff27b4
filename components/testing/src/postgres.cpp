#include "tarvel_testing/postgres.h"
#include "tarvel_testing/ports.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvel_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a starting server may take before the test gives up: generous,
// for a busy machine running several test programs at once.
constexpr auto kStartTimeout = 120s;

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The folder of the PostgreSQL programs, as pg_config reports it.
const fs::path& bin_dir() {
  static const fs::path dir = [] {
    FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r");
    if (pipe == nullptr) throw PostgresError(errno_text("cannot run pg_config"));
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (status != 0 || out.empty() || !fs::exists(fs::path(out) / "initdb")) {
      throw PostgresError("pg_config --bindir names no PostgreSQL server programs ('" + out +
                          "'); install the packages of scripts/install-deps.sh");
    }
    return fs::path(out);
  }();
  return dir;
}

// Starts `argv` with its output appended to `log`, as `run_as` when given.
// The child gets `death_signal` when the starting thread ends, so nothing
// outlives a killed test program.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd,
            const std::optional<std::pair<uid_t, gid_t>>& run_as, int death_signal) {
  // Everything the child needs is prepared before the fork: after it, only
  // system calls are safe in a threaded program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw PostgresError(errno_text("cannot open " + log.string()));
  if (run_as && ::fchown(log_fd, run_as->first, run_as->second) != 0) {
    ::close(log_fd);
    throw PostgresError(errno_text("cannot hand " + log.string() + " over"));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw PostgresError(errno_text("fork"));
  }
  if (pid == 0) {
    if (::dup2(log_fd, STDOUT_FILENO) < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) ::_exit(126);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::close_range(3, ~0U, 0);
    if (run_as) {
      const gid_t gid = run_as->second;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(run_as->first) != 0) ::_exit(126);
    }
    // Set after the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) ::_exit(126);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

// Waits for `pid` to end and returns its exit status (-1 if killed).
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PostgresError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quote_conninfo(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

PostgresConnection::PostgresConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (conn_ == nullptr) throw PostgresError("out of memory connecting to PostgreSQL");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string error = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw PostgresError("cannot connect to the test PostgreSQL server: " + error);
  }
}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

std::vector<PostgresRow> PostgresConnection::query(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    throw PostgresError("statement failed: " + error + "statement: " + sql.substr(0, 200));
  }
  std::vector<PostgresRow> rows;
  const int columns = PQnfields(result);
  for (int r = 0; r < PQntuples(result); ++r) {
    PostgresRow row;
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  PQclear(result);
  return rows;
}

PostgresServer::PostgresServer(PostgresOptions options) : options_(std::move(options)) {
  fs::path base = fs::temp_directory_path();
  if (::geteuid() == 0) {
    // initdb and postgres refuse root; the postgres account runs them, and
    // it cannot enter the test process's own (root-only) temporary folder.
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr) throw PostgresError("running as root, but there is no postgres account to run the server");
    run_as_ = std::pair{account->pw_uid, account->pw_gid};
    base = "/tmp";
  }
  std::string pattern = (base / "tarvel-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw PostgresError(errno_text("cannot create " + pattern));
  root_ = pattern;
  try {
    if (run_as_ && ::chown(root_.c_str(), run_as_->first, run_as_->second) != 0) {
      throw PostgresError(errno_text("cannot hand " + root_.string() + " over"));
    }
    fs::create_directory(root_ / "socket");
    if (run_as_ && ::chown((root_ / "socket").c_str(), run_as_->first, run_as_->second) != 0) {
      throw PostgresError(errno_text("cannot hand the socket folder over"));
    }
    init_cluster();
    // A port found free may be taken before the server binds it; then try
    // another.
    for (int attempt = 0;; ++attempt) {
      port_ = free_port();
      try {
        start();
        break;
      } catch (const PostgresError&) {
        if (attempt >= 4 || log_text().find("could not bind") == std::string::npos) throw;
      }
    }
    if (options_.database != "postgres") {
      PostgresConnection admin(conninfo("postgres"));
      char* name = PQescapeIdentifier(nullptr, options_.database.c_str(), options_.database.size());
      const std::string quoted = name != nullptr ? name : options_.database;
      PQfreemem(name);
      admin.query("CREATE DATABASE " + quoted);
    }
    for (const auto& file : options_.sql_files) {
      PostgresConnection conn(conninfo());
      conn.query(read_file(file));
    }
  } catch (...) {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      wait_exit(pid_);
      pid_ = -1;
    }
    remove_folder();
    throw;
  }
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    // Immediate shutdown: the data are thrown away anyway.
    ::kill(pid_, SIGQUIT);
    wait_exit(pid_);
  }
  remove_folder();
}

std::string PostgresServer::conninfo() const { return conninfo(options_.database); }

std::string PostgresServer::conninfo(const std::string& database) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + quote_conninfo(options_.user) +
         " dbname=" + quote_conninfo(database) + " connect_timeout=10";
}

std::vector<PostgresRow> PostgresServer::query(const std::string& sql) const {
  PostgresConnection conn(conninfo());
  return conn.query(sql);
}

void PostgresServer::init_cluster() {
  // initdb takes seconds, and CTest runs every test case as a process of its
  // own: a cluster initialised once is kept under /tmp, per account and
  // owner name, and copied for each server. It is made aside and renamed
  // into place, so a template that exists is whole; one owned by anybody
  // else is not trusted.
  const uid_t owner = run_as_ ? run_as_->first : ::geteuid();
  const fs::path cached =
      fs::path("/tmp") / ("tarvel-pg-template-" + std::to_string(owner) + "-" + options_.user);
  struct stat info{};
  const bool usable = ::lstat(cached.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
                      (info.st_mode & 022) == 0 && fs::exists(cached / "data" / "PG_VERSION");
  if (!usable) {
    fs::path made = root_ / "template";
    fs::create_directory(made);
    if (run_as_ && ::chown(made.c_str(), run_as_->first, run_as_->second) != 0) {
      throw PostgresError(errno_text("cannot hand the template folder over"));
    }
    ::chmod(made.c_str(), 0700);
    const std::vector<std::string> argv = {
        (bin_dir() / "initdb").string(), "-D", (made / "data").string(), "-U", options_.user, "-A", "trust",
        "-E", "UTF8", "--locale=C", "--no-sync"};
    const pid_t pid = spawn(argv, root_ / "initdb.log", root_, run_as_, SIGKILL);
    if (wait_exit(pid) != 0) {
      std::string log;
      try {
        log = read_file(root_ / "initdb.log");
      } catch (const PostgresError&) {
      }
      throw PostgresError("initdb failed:\n" + log);
    }
    // Another test process may have put its template there first: then
    // that one serves, and this one is copied from where it lies.
    if (::lstat(cached.c_str(), &info) != 0 && ::rename(made.c_str(), cached.c_str()) == 0) {
      made = cached;
    }
    copy_data(made / "data");
    return;
  }
  copy_data(cached / "data");
}

void PostgresServer::copy_data(const fs::path& from) {
  const std::vector<std::string> argv = {"/bin/cp", "-a", from.string(), (root_ / "data").string()};
  const pid_t pid = spawn(argv, root_ / "initdb.log", root_, run_as_, SIGKILL);
  if (wait_exit(pid) != 0) throw PostgresError("cannot copy the template cluster from " + from.string());
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  launch();
  try {
    wait_ready();
  } catch (...) {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      wait_exit(pid_);
      pid_ = -1;
    }
    throw;
  }
}

void PostgresServer::launch() {
  // Durability is of no use to a throwaway server; it only slows tests.
  const std::vector<std::string> argv = {(bin_dir() / "postgres").string(),
                                         "-D", (root_ / "data").string(),
                                         "-p", std::to_string(port_),
                                         "-k", (root_ / "socket").string(),
                                         "-c", "listen_addresses=" + host_,
                                         "-c", "fsync=off",
                                         "-c", "synchronous_commit=off",
                                         "-c", "full_page_writes=off",
                                         "-c", "max_connections=200"};
  pid_ = spawn(argv, root_ / "server.log", root_, run_as_, SIGQUIT);
}

void PostgresServer::wait_ready() {
  // Readiness is the server answering a connection: asked until it does,
  // or until the server ends or the time runs out.
  const std::string target = conninfo("postgres");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      throw PostgresError("the test PostgreSQL server ended while starting:\n" + log_text());
    }
    if (PQping(target.c_str()) == PQPING_OK) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw PostgresError("the test PostgreSQL server did not accept connections in time:\n" + log_text());
    }
    std::this_thread::sleep_for(10ms);
  }
}

void PostgresServer::stop() {
  if (pid_ <= 0) return;
  // Fast shutdown: clients are cut off, the data are written out.
  ::kill(pid_, SIGINT);
  wait_exit(pid_);
  pid_ = -1;
}

void PostgresServer::remove_folder() noexcept {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string PostgresServer::log_text() const {
  try {
    const std::string text = read_file(root_ / "server.log");
    return text.size() > 8192 ? text.substr(text.size() - 8192) : text;
  } catch (const PostgresError&) {
    return {};
  }
}

namespace {

std::unique_ptr<PostgresServer>& shared_slot() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

// Stops the shared server when the tests end, before the test main removes
// the temporary folders.
class SharedPostgresTeardown : public ::testing::Environment {
 public:
  void TearDown() override { shared_slot().reset(); }
};

}  // namespace

PostgresServer& shared_postgres(const PostgresOptions& options) {
  static bool registered = false;
  auto& slot = shared_slot();
  if (!slot) {
    slot = std::make_unique<PostgresServer>(options);
    if (!registered) {
      ::testing::AddGlobalTestEnvironment(new SharedPostgresTeardown);
      registered = true;
    }
  }
  return *slot;
}

}  // namespace tarvel_testing
