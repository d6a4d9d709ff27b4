#include "vask/pool.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "tarvel_base/guard.h"
#include "tarvel_base/panic.h"
#include "tarvel_async/loop.h"
#include "tarvel_async/socket_address.h"

namespace vask {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = PoolError::Kind;

namespace {

// Type ids of the server's built-in types that the results are read as.
constexpr Oid BYTEA_OID = 17;
constexpr Oid NAME_OID = 19;
constexpr Oid TEXT_OID = 25;
constexpr Oid BPCHAR_OID = 1042;
constexpr Oid VARCHAR_OID = 1043;

PoolError pool_error(Kind kind, std::string detail) { return PoolError{kind, std::move(detail)}; }

// libpq's texts end in a line break.
std::string trimmed(const char* text) {
  std::string result = text != nullptr ? text : "";
  while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result;
}

std::string connection_text(const PGconn* connection) { return trimmed(PQerrorMessage(connection)); }

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, Finish>;

// A statement handed to the workers. The requester's task owns it with the
// worker that runs it; exactly one party moves it out of `Queued` and then
// wakes the requester once.
struct Job {
  enum State : int { Queued, Running, Expired, Abandoned };

  Job(std::string statement, std::vector<SqlParam> params, tarvel_async::Executor loop)
      : statement(std::move(statement)), params(std::move(params)), done(std::move(loop)) {}

  std::string statement;
  std::vector<SqlParam> params;
  std::atomic<int> state{Queued};
  // Set before `done` is notified (not for `Expired`).
  std::optional<std::expected<QueryResult, PoolError>> outcome;
  tarvel_async::LoopEvent done;

  bool claim(State from, State to) {
    int expected = from;
    return state.compare_exchange_strong(expected, to);
  }
};

}  // namespace

std::string PoolError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return "PostgreSQL unavailable: " + detail;
    case Kind::TimedOut:
      return "PostgreSQL timed out: " + detail;
    case Kind::Failed:
      break;
  }
  return "PostgreSQL statement failed: " + detail;
}

PgSettings PgSettings::from_environment(std::string host, std::uint16_t port) {
  return PgSettings{std::move(host), port, env_or("PGUSER", "zov"), env_or("PGDATABASE", "zov")};
}

// ---------------------------------------------------------------------------
// QueryResult

void QueryResult::Clear::operator()(pg_result* result) const { PQclear(result); }

QueryResult::QueryResult() = default;
QueryResult::~QueryResult() = default;
QueryResult::QueryResult(QueryResult&&) noexcept = default;
QueryResult& QueryResult::operator=(QueryResult&&) noexcept = default;

std::size_t QueryResult::rows() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }

std::size_t QueryResult::columns() const {
  return result_ ? static_cast<std::size_t>(PQnfields(result_.get())) : 0;
}

namespace {

// The bytes of one cell whose type is one of `types`.
std::expected<std::string_view, PoolError> cell(const PGresult* result, std::size_t rows, std::size_t columns,
                                                std::size_t row, std::size_t column,
                                                std::initializer_list<Oid> types, std::string_view wanted) {
  if (row >= rows || column >= columns) {
    return std::unexpected(pool_error(Kind::Failed, fmt::format("no column {} in row {}", column, row)));
  }
  int r = static_cast<int>(row);
  int c = static_cast<int>(column);
  Oid type = PQftype(result, c);
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    return std::unexpected(
        pool_error(Kind::Failed, fmt::format("column {} has type {}, not {}", column, type, wanted)));
  }
  if (PQgetisnull(result, r, c) != 0) {
    return std::unexpected(pool_error(Kind::Failed, fmt::format("column {} is NULL", column)));
  }
  return std::string_view(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
}

}  // namespace

std::expected<std::string, PoolError> QueryResult::text(std::size_t row, std::size_t column) const {
  auto value = cell(result_.get(), rows(), columns(), row, column,
                    {TEXT_OID, VARCHAR_OID, BPCHAR_OID, NAME_OID}, "text");
  if (!value) return std::unexpected(std::move(value.error()));
  return std::string(*value);
}

std::expected<tarvel_crypto::Bytes, PoolError> QueryResult::bytes(std::size_t row, std::size_t column) const {
  auto value = cell(result_.get(), rows(), columns(), row, column, {BYTEA_OID}, "bytea");
  if (!value) return std::unexpected(std::move(value.error()));
  return tarvel_crypto::Bytes(value->begin(), value->end());
}

// ---------------------------------------------------------------------------
// Pool

struct Pool::Impl {
  Impl(PgSettings settings, PoolOptions options) : settings(std::move(settings)), options(options) {
    if (this->options.max_size == 0) {
      this->options.max_size = CONNECTIONS_PER_PROCESSOR * tarvel_async::available_processors();
    }
  }

  const PgSettings settings;
  PoolOptions options;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  std::vector<std::thread> workers;
  // Workers waiting for a job: a queued job beyond these needs a new one.
  std::size_t idle = 0;
  bool closing = false;
  // Readable once the pool closes: interrupts every wait on the server.
  int stop_fd = -1;
  std::atomic<std::size_t> open{0};

  // Queues `job`, starting a worker when no waiting one will take it.
  // False once the pool is closing.
  bool enqueue(std::shared_ptr<Job> job);
  void close();
  void work();

  enum class Wait { Ready, TimedOut, Stopped, Failed };
  // Waits until `fd` has one of `events`, the deadline passes or the pool
  // closes.
  Wait wait_for(int fd, short events, Clock::time_point deadline) const;
  std::expected<Connection, PoolError> connect();
  // Whether an idle connection may serve again: it is still open and the
  // server has sent nothing since its last answer (an idle session gets
  // nothing but the message that ends it).
  bool reusable(PGconn* connection) const;
  std::expected<QueryResult, PoolError> run(PGconn* connection, const std::string& statement,
                                            const std::vector<SqlParam>& params, Clock::time_point deadline);
  std::expected<QueryResult, PoolError> serve(Connection& connection, const Job& job);
  // The bytes of a statement's parameters and of its answer's values.
  static std::size_t carried(const std::vector<SqlParam>& params,
                             const std::expected<QueryResult, PoolError>& result);
};

bool Pool::Impl::enqueue(std::shared_ptr<Job> job) {
  std::lock_guard lock(mutex);
  if (closing) return false;
  queue.push_back(std::move(job));
  if (queue.size() > idle && workers.size() < options.max_size) {
    if (stop_fd < 0) stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
      workers.push_back(tarvel::spawn_guarded([this] { work(); }));
    } catch (const std::system_error&) {
      // No thread now: the running workers take the job, or it times out.
    }
  }
  wake.notify_one();
  return true;
}

void Pool::Impl::close() {
  std::deque<std::shared_ptr<Job>> waiting;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    closing = true;
    waiting.swap(queue);
    threads.swap(workers);
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_fd, &one, sizeof(one));
    }
  }
  wake.notify_all();
  for (auto& job : waiting) {
    if (job->claim(Job::Queued, Job::Abandoned)) {
      job->outcome = std::unexpected(pool_error(Kind::Unavailable, "the pool is closing"));
      job->done.notify();
    }
  }
  for (auto& thread : threads) thread.join();
  if (stop_fd >= 0) ::close(stop_fd);
}

void Pool::Impl::work() {
  pthread_setname_np(pthread_self(), "vask-pg");
  Connection connection;
  // Whether this worker counts as waiting already (it does from the moment
  // it has answered a job).
  bool counted_idle = false;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex);
      if (!counted_idle) ++idle;
      wake.wait(lock, [&] { return closing || !queue.empty(); });
      --idle;
      counted_idle = false;
      if (closing) break;
      job = std::move(queue.front());
      queue.pop_front();
    }
    // A job whose requester stopped waiting is passed over.
    if (!job->claim(Job::Queued, Job::Running)) continue;
    job->outcome = serve(connection, *job);
    // Counted as waiting before the requester hears back: the next job it
    // queues then goes to this worker and its connection, rather than
    // starting another worker that opens a second one.
    {
      std::lock_guard lock(mutex);
      ++idle;
      counted_idle = true;
    }
    job->done.notify();
  }
  if (connection) {
    connection.reset();
    --open;
  }
}

std::expected<QueryResult, PoolError> Pool::Impl::serve(Connection& connection, const Job& job) {
  if (connection && !reusable(connection.get())) {
    connection.reset();
    --open;
  }
  if (!connection) {
    auto made = connect();
    if (!made) return std::unexpected(std::move(made.error()));
    connection = std::move(*made);
    ++open;
  }
  // The server cancels the statement at its time-out; an answer that has
  // not come a connect time-out later will not come.
  auto deadline = Clock::now() + options.statement_timeout + options.connect_timeout;
  auto result = run(connection.get(), job.statement, job.params, deadline);
  if (!result && (result.error().kind != Kind::Failed || PQstatus(connection.get()) != CONNECTION_OK ||
                  PQtransactionStatus(connection.get()) != PQTRANS_IDLE)) {
    // Broken, cut off mid-answer, or left in an unknown state: never reused.
    connection.reset();
    --open;
  } else if (carried(job.params, result) > LARGE_STATEMENT_BYTES) {
    // libpq keeps its buffers at the largest size they ever reached: kept,
    // this connection would hold the statement's size for good.
    connection.reset();
    --open;
  }
  return result;
}

std::size_t Pool::Impl::carried(const std::vector<SqlParam>& params,
                                const std::expected<QueryResult, PoolError>& result) {
  std::size_t bytes = 0;
  for (const auto& param : params) {
    std::visit([&bytes](const auto& value) { bytes += value.size(); }, param.value);
  }
  if (result && result->result_) {
    const PGresult* rows = result->result_.get();
    for (int row = 0; row < PQntuples(rows); ++row) {
      for (int column = 0; column < PQnfields(rows); ++column) {
        bytes += static_cast<std::size_t>(PQgetlength(rows, row, column));
      }
    }
  }
  return bytes;
}

Pool::Impl::Wait Pool::Impl::wait_for(int fd, short events, Clock::time_point deadline) const {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents != 0) return Wait::Stopped;
    // An error or a hang-up is for libpq to read and report.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

bool Pool::Impl::reusable(PGconn* connection) const {
  if (PQstatus(connection) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(connection), POLLIN, 0};
  int ready = ::poll(&fd, 1, 0);
  return ready == 0;
}

std::expected<Connection, PoolError> Pool::Impl::connect() {
  std::string port = std::to_string(settings.port);
  // Our texts are UTF-8 whatever the database's encoding.
  const char* keywords[] = {"host", "port", "user", "dbname", "client_encoding", nullptr};
  const char* values[] = {settings.host.c_str(), port.c_str(), settings.user.c_str(), settings.dbname.c_str(),
                          "UTF8", nullptr};
  auto deadline = Clock::now() + options.connect_timeout;
  Connection connection(PQconnectStartParams(keywords, values, 0));
  if (!connection) return std::unexpected(pool_error(Kind::Unavailable, "out of memory"));
  if (PQstatus(connection.get()) == CONNECTION_BAD) {
    return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection.get())));
  }
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection.get())));
    }
    short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (wait_for(PQsocket(connection.get()), events, deadline)) {
      case Wait::Ready:
        break;
      case Wait::TimedOut:
        return std::unexpected(pool_error(
            Kind::TimedOut, fmt::format("connecting took longer than {} ms", options.connect_timeout.count())));
      case Wait::Stopped:
        return std::unexpected(pool_error(Kind::Unavailable, "the pool is closing"));
      case Wait::Failed:
        return std::unexpected(pool_error(Kind::Unavailable, "waiting for the server failed"));
    }
    status = PQconnectPoll(connection.get());
  }
  if (PQsetnonblocking(connection.get(), 1) != 0) {
    return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection.get())));
  }
  auto timeout = fmt::format("SET statement_timeout = {}", options.statement_timeout.count());
  auto set = run(connection.get(), timeout, {}, deadline);
  if (!set) {
    auto error = std::move(set.error());
    if (error.kind == Kind::Failed) error.kind = Kind::Unavailable;
    return std::unexpected(std::move(error));
  }
  return connection;
}

namespace {

// The kind of a failed statement by its SQLSTATE: a cancelled statement
// timed out; connection failures, operator intervention (a shutting-down
// server) and exhausted resources (too many connections) make the server
// unavailable; anything else is the statement's own failure.
Kind kind_of(const PGresult* result, const PGconn* connection) {
  if (PQstatus(connection) != CONNECTION_OK) return Kind::Unavailable;
  const char* field = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string_view state = field != nullptr ? field : "";
  if (state == "57014") return Kind::TimedOut;
  if (state.starts_with("08") || state.starts_with("57P") || state.starts_with("53")) return Kind::Unavailable;
  return Kind::Failed;
}

// The server's primary message with its SQLSTATE, without the detail lines,
// which may quote values.
std::string result_text(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return trimmed(PQresultErrorMessage(result));
  return state != nullptr ? fmt::format("{} ({})", primary, state) : std::string(primary);
}

}  // namespace

std::expected<QueryResult, PoolError> Pool::Impl::run(PGconn* connection, const std::string& statement,
                                                      const std::vector<SqlParam>& params,
                                                      Clock::time_point deadline) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& param : params) {
    if (const auto* text = std::get_if<std::string>(&param.value)) {
      types.push_back(0);
      values.push_back(text->c_str());
      lengths.push_back(static_cast<int>(text->size()));
      formats.push_back(0);
    } else {
      const auto& bytes = std::get<tarvel_crypto::Bytes>(param.value);
      types.push_back(BYTEA_OID);
      // libpq reads a null pointer as NULL: empty content needs a real one.
      values.push_back(bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data()));
      lengths.push_back(static_cast<int>(bytes.size()));
      formats.push_back(1);
    }
  }
  auto waited = [&](Wait wait) -> PoolError {
    switch (wait) {
      case Wait::TimedOut:
        return pool_error(Kind::TimedOut, "the server did not answer in time");
      case Wait::Stopped:
        return pool_error(Kind::Unavailable, "the pool is closing");
      default:
        return pool_error(Kind::Unavailable, "waiting for the server failed");
    }
  };
  int socket = PQsocket(connection);
  if (PQsendQueryParams(connection, statement.c_str(), static_cast<int>(params.size()), types.data(),
                        values.data(), lengths.data(), formats.data(), 1) == 0) {
    return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection)));
  }
  for (;;) {
    int flushed = PQflush(connection);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection)));
    // The server may answer before it has read everything: read meanwhile.
    auto wait = wait_for(socket, POLLIN | POLLOUT, deadline);
    if (wait != Wait::Ready) return std::unexpected(waited(wait));
    if (PQconsumeInput(connection) == 0) {
      return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection)));
    }
  }
  std::unique_ptr<PGresult, QueryResult::Clear> kept;
  std::optional<PoolError> failure;
  for (;;) {
    while (PQisBusy(connection) != 0) {
      auto wait = wait_for(socket, POLLIN, deadline);
      if (wait != Wait::Ready) return std::unexpected(waited(wait));
      if (PQconsumeInput(connection) == 0) {
        return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection)));
      }
    }
    std::unique_ptr<PGresult, QueryResult::Clear> result(PQgetResult(connection));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!kept) kept = std::move(result);
        break;
      default:
        if (!failure) failure = pool_error(kind_of(result.get(), connection), result_text(result.get()));
        break;
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (PQstatus(connection) != CONNECTION_OK) {
    return std::unexpected(pool_error(Kind::Unavailable, connection_text(connection)));
  }
  QueryResult answer;
  answer.result_ = std::move(kept);
  return answer;
}

Pool::Pool(PgSettings settings, PoolOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), options)) {}

Pool::~Pool() { impl_->close(); }

const PgSettings& Pool::settings() const { return impl_->settings; }
const PoolOptions& Pool::options() const { return impl_->options; }
std::size_t Pool::open_connections() const { return impl_->open.load(); }

asio::awaitable<std::expected<QueryResult, PoolError>> Pool::execute(std::string statement,
                                                                      std::vector<SqlParam> params) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto* text = std::get_if<std::string>(&params[i].value);
    if (text != nullptr && text->find('\0') != std::string::npos) {
      co_return std::unexpected(pool_error(Kind::Failed, fmt::format("text parameter ${} holds a NUL", i + 1)));
    }
  }
  auto loop = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(std::move(statement), std::move(params), loop);
  auto wait_timeout = impl_->options.wait_timeout;
  if (!impl_->enqueue(job)) co_return std::unexpected(pool_error(Kind::Unavailable, "the pool is closing"));
  // The timer lives in this task's frame and goes with it, also when the
  // loop is torn down meanwhile; it is cancelled once the answer is in, so
  // that it holds the loop no longer than the statement.
  asio::steady_timer expiry(loop, wait_timeout);
  expiry.async_wait([weak = std::weak_ptr<Job>(job)](const boost::system::error_code& error) {
    auto job = weak.lock();
    if (!error && job && job->claim(Job::Queued, Job::Expired)) job->done.notify();
  });
  // Nothing of the pool is touched after this wait: it may be closed by then.
  co_await job->done.wait();
  expiry.cancel();
  if (!job->outcome) {
    co_return std::unexpected(pool_error(
        Kind::TimedOut, fmt::format("no connection came free within {} ms", wait_timeout.count())));
  }
  co_return std::move(*job->outcome);
}

// ---------------------------------------------------------------------------
// POOL

PoolSlot POOL;

PoolSlot::~PoolSlot() { delete pool_.load(); }

void PoolSlot::set(std::unique_ptr<Pool> pool) {
  Pool* expected = nullptr;
  if (!pool_.compare_exchange_strong(expected, pool.get())) tarvel::panic("Cannot set pool");
  pool.release();
}

const Pool* PoolSlot::get() const { return pool_.load(std::memory_order_acquire); }

}  // namespace vask
