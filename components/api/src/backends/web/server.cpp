// The HTTP server on Beast: an accepting thread, worker threads with their
// own loops and applications, one task per connection.

#include "tarvel_api/backends/web/server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/guard.h"
#include "tarvel_api/error.h"
#include "tarvel_async/as_result.h"
#include "tarvel_async/loop.h"
#include "websocket_server.h"
#include "tarvel_base/log.h"

namespace tarvel_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using tarvel_async::as_result;
constexpr std::size_t BODY_CHUNK_SIZE = 16 * 1024;
constexpr int LISTEN_BACKLOG = 128;
// The most input a connection holds unparsed, which is also the limit of a
// request head. A chunked body's trailer section must fit in it as well: the
// parser takes a trailer only once all of it is buffered, so a larger one
// fails the read (the request gets its 400) instead of growing the buffer.
constexpr std::size_t HEAD_LIMIT = 8 * 1024;
// See `default_max_connections`.
constexpr std::size_t CONNECTION_DESCRIPTOR_SHARE = 4;
constexpr std::size_t MAX_DEFAULT_CONNECTIONS = 10000;
// Websocket sessions may take a quarter of the connections by default.
constexpr std::size_t WEBSOCKET_CONNECTION_SHARE = 4;
// The close code of a server that stops, to tell clients to come back.
constexpr std::uint16_t SERVICE_RESTART = 1012;
// How long a stop waits for the answers to those close frames at most.
constexpr std::chrono::milliseconds STOP_CLOSE_GRACE{1000};

tarvel_async::IoError io_error(const boost::system::error_code& error) {
  return tarvel_async::IoError{error.category() == boost::system::system_category() ? error.value() : 0,
                 error.message()};
}

void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// How long a request body may keep the server waiting (see `ServerSettings`).
struct BodyPace {
  std::chrono::milliseconds read_timeout;
  std::size_t min_rate;
  std::chrono::milliseconds overall;
};

// The body of the request being read, straight from the connection's parser.
// It lives no longer than the connection task that owns the parser. Only the
// time spent waiting in its reads counts against the client: a handler that
// takes its time between reads costs the client nothing.
class ParserBody final : public BodyStream {
 public:
  // The interim answer's write has `write_timeout`; `timed_out` is set when
  // the body stops because it did not come in time.
  ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
             http::request_parser<http::buffer_body>& parser, BodyPace pace,
             std::chrono::milliseconds write_timeout, bool send_continue, bool& timed_out)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        pace_(pace),
        write_timeout_(write_timeout),
        send_continue_(send_continue),
        timed_out_(timed_out) {}

  asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, std::string>> next() override {
    if (parser_.is_done()) co_return std::nullopt;
    if (timed_out_) co_return std::unexpected(std::string(TIMED_OUT));
    if (send_continue_) {
      // The client waits for this before it sends the body.
      send_continue_ = false;
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(write_timeout_);
      auto [error, written] = co_await asio::async_write(stream_, asio::buffer(CONTINUE), as_result);
      stream_.expires_never();
      (void)written;
      if (error) co_return std::unexpected(error.message());
    }
    const auto budget = read_budget();
    if (budget <= std::chrono::steady_clock::duration::zero()) {
      timed_out_ = true;
      co_return std::unexpected(std::string(TIMED_OUT));
    }
    tarvel_crypto::Bytes chunk(BODY_CHUNK_SIZE);
    auto& body = parser_.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    // The read is cancelled, not the connection closed, when the budget runs
    // out: the client still gets its 408.
    auto expiry = std::make_shared<Expiry>();
    asio::steady_timer timer(stream_.get_executor(), budget);
    timer.async_wait([expiry, &stream = stream_](const boost::system::error_code& error) {
      if (error || expiry->read_done) return;
      expiry->expired = true;
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
    });
    const auto began = std::chrono::steady_clock::now();
    auto [error, read] = co_await http::async_read(stream_, buffer_, parser_, as_result);
    expiry->read_done = true;
    timer.cancel();
    waited_ += std::chrono::steady_clock::now() - began;
    if (error == http::error::need_buffer) error = {};
    const std::size_t got = chunk.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    received_ += got;
    if (expiry->expired && got == 0 && !parser_.is_done()) {
      timed_out_ = true;
      co_return std::unexpected(std::string(TIMED_OUT));
    }
    if (error && !(expiry->expired && error == asio::error::operation_aborted)) {
      co_return std::unexpected(error.message());
    }
    chunk.resize(got);
    (void)read;
    co_return std::optional(std::move(chunk));
  }

 private:
  static constexpr std::string_view TIMED_OUT = "the request body did not arrive in time";

  struct Expiry {
    bool read_done = false;
    bool expired = false;
  };

  // How long the next read may wait: at most the read timeout, and what is
  // left of the time the bytes so far have earned.
  std::chrono::steady_clock::duration read_budget() const {
    using Duration = std::chrono::steady_clock::duration;
    const std::chrono::duration<double> overall = pace_.overall;
    const std::chrono::duration<double> earned(static_cast<double>(received_) /
                                               static_cast<double>(std::max<std::size_t>(pace_.min_rate, 1)));
    const std::chrono::duration<double> read_timeout = pace_.read_timeout;
    const auto allowed = std::chrono::duration_cast<Duration>(std::min(overall, read_timeout + earned));
    return std::min<Duration>(pace_.read_timeout, allowed - waited_);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  BodyPace pace_;
  std::chrono::milliseconds write_timeout_;
  bool send_continue_;
  bool& timed_out_;
  std::size_t received_ = 0;
  std::chrono::steady_clock::duration waited_{0};
};

template <typename Message>
void copy_headers(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
}

// Writes `response`, each write within `timeout`; false when the connection
// can no longer be used.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& response,
                                     unsigned version, bool keep_alive,
                                     std::chrono::milliseconds timeout) {
  if (response.body_kind == BodyKind::Stream && response.stream) {
    http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
    copy_headers(response, head);
    head.keep_alive(keep_alive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    stream.expires_after(timeout);
    auto [error, n] = co_await http::async_write_header(stream, serializer, as_result);
    (void)n;
    if (error) co_return false;
    for (;;) {
      auto chunk = co_await response.stream->next();
      // A failing stream cannot be reported any more: the head is out.
      if (!chunk) co_return false;
      if (!chunk->has_value()) break;
      if ((*chunk)->empty()) continue;
      stream.expires_after(timeout);
      auto [chunk_error, written] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(**chunk)), as_result);
      (void)written;
      if (chunk_error) co_return false;
    }
    stream.expires_after(timeout);
    auto [last_error, written] = co_await asio::async_write(stream, http::make_chunk_last(), as_result);
    (void)written;
    co_return !last_error && keep_alive;
  }
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  copy_headers(response, message);
  if (response.body_kind == BodyKind::Bytes || response.body_kind == BodyKind::CarriedOver) {
    message.body() = std::move(response.body);
  }
  message.keep_alive(keep_alive);
  message.prepare_payload();
  stream.expires_after(timeout);
  auto [error, n] = co_await http::async_write(stream, message, as_result);
  (void)n;
  co_return !error && keep_alive;
}

bool is_parse_error(const boost::system::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace

std::size_t default_max_connections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return MAX_DEFAULT_CONNECTIONS;
  }
  return std::clamp<std::size_t>(limit.rlim_cur / CONNECTION_DESCRIPTOR_SHARE, 1, MAX_DEFAULT_CONNECTIONS);
}

struct ServerHandle::Impl {
  struct Worker {
    // Touched on the worker's loop only; declared before the loop, so that
    // the sessions the loop's teardown ends still find it.
    internal::OpenWebSockets websockets;
    std::optional<WebApp> app;
    asio::io_context loop{1};
    std::thread thread;
  };

  // Counts one served connection while it lives; the last connection over
  // the bound to end lets the accepting loop go on.
  class Slot {
   public:
    explicit Slot(Impl* impl) : impl_(impl) { impl_->connections.fetch_add(1); }
    Slot(Slot&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (impl_ != nullptr && impl_->connections.fetch_sub(1) == impl_->max_connections) {
        impl_->slot_freed->notify();
      }
    }

   private:
    Impl* impl_;
  };

  // Counts one open websocket session while it lives.
  class WebSocketSlot {
   public:
    explicit WebSocketSlot(Impl* impl) : impl_(impl) {}
    WebSocketSlot(const WebSocketSlot&) = delete;
    WebSocketSlot& operator=(const WebSocketSlot&) = delete;
    ~WebSocketSlot() { impl_->websocket_sessions.fetch_sub(1); }

    // A slot, or nothing when the sessions are at their bound.
    static std::optional<WebSocketSlot> take(Impl* impl) {
      if (impl->websocket_sessions.fetch_add(1) >= impl->max_websockets) {
        impl->websocket_sessions.fetch_sub(1);
        return std::nullopt;
      }
      return std::optional<WebSocketSlot>(std::in_place, impl);
    }

   private:
    Impl* impl_;
  };

  explicit Impl(ServerSettings settings)
      : settings(std::move(settings)),
        max_connections(this->settings.max_connections > 0 ? this->settings.max_connections
                                                           : default_max_connections()),
        max_websockets(this->settings.max_websockets > 0
                           ? this->settings.max_websockets
                           : std::max<std::size_t>(1, max_connections / WEBSOCKET_CONNECTION_SHARE)) {
    slot_freed.emplace(accept_context.get_executor());
  }
  ~Impl() {
    begin_stop();
    if (reaper.joinable()) reaper.join();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(tcp::socket socket, Worker& worker, Slot slot);
  void begin_stop();
  // Sends every open websocket its close frame (see `ServerHandle::stop`);
  // completes early when the server ends meanwhile.
  asio::awaitable<void> close_websockets();
  // Completes when the server has fully ended.
  asio::awaitable<void> ended_event();

  ServerSettings settings;
  const std::size_t max_connections;
  std::atomic<std::size_t> connections{0};
  const std::size_t max_websockets;
  std::atomic<std::size_t> websocket_sessions{0};
  // Signalled on the accepting loop when a connection ends at the bound; the
  // connections of a worker's loop may still end when its loop is destroyed.
  std::optional<tarvel_async::LoopEvent> slot_freed;

  std::mutex mutex;
  bool stopping = false;
  bool ended = false;
  std::vector<tarvel_async::LoopEvent> waiters;

  // Declared before the accepting loop, so destroyed after it: a pending
  // accept holds a socket of a worker's loop, and must end before any
  // worker's loop is destroyed.
  std::vector<std::unique_ptr<Worker>> workers;
  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  std::optional<asio::signal_set> signals;
  std::thread accept_thread;
  tarvel_async::SocketAddress local;
  // Joined by the destructor before any member goes.
  std::thread reaper;
};

void ServerHandle::Impl::begin_stop() {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
  }
  accept_context.stop();
  for (auto& worker : workers) worker->loop.stop();
  reaper = std::thread([this] {
    if (accept_thread.joinable()) accept_thread.join();
    for (auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    // Nothing runs the accepting loop any more: closing here refuses new
    // connections at once.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::vector<tarvel_async::LoopEvent> to_wake;
    {
      std::lock_guard lock(mutex);
      ended = true;
      to_wake.swap(waiters);
    }
    for (const auto& waiter : to_wake) waiter.notify();
  });
}

asio::awaitable<void> ServerHandle::Impl::ended_event() {
  tarvel_async::LoopEvent event(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex);
    if (ended) co_return;
    waiters.push_back(event);
  }
  co_await event.wait();
}

asio::awaitable<void> ServerHandle::Impl::accept_loop() {
  std::size_t next = 0;
  for (;;) {
    // At the bound, further clients wait in the listening backlog.
    while (connections.load() >= max_connections) co_await slot_freed->wait();
    Worker& worker = *workers[next++ % workers.size()];
    auto [error, socket] = co_await acceptor.async_accept(worker.loop, as_result);
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(accept_context, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_result);
      continue;
    }
    asio::co_spawn(worker.loop, serve_connection(std::move(socket), worker, Slot(this)),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       tarvel::target_logger<"tarvel_api::web">()->error("HTTP connection closed after a handler failure: {}", e.what());
                     } catch (...) {
                       tarvel::target_logger<"tarvel_api::web">()->error("HTTP connection closed after a handler failure");
                     }
                   });
  }
}

asio::awaitable<void> ServerHandle::Impl::serve_connection(tcp::socket socket, Worker& worker,
                                                           Slot slot) {
  (void)slot;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(HEAD_LIMIT);
  bool first = true;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(HEAD_LIMIT);
    // The readers own the body size limits and their answers.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? settings.request_timeout : settings.keep_alive);
    first = false;
    auto [error, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
    (void)n;
    if (error) {
      if (is_parse_error(error)) {
        http::response<http::empty_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        stream.expires_after(settings.write_timeout);
        co_await http::async_write(stream, bad, as_result);
      }
      co_return;
    }
    // Every later read and write sets its own deadline; the handler's own
    // time is not the client's.
    stream.expires_never();
    auto& head = parser.get();
    Request request;
    request.method = Method{std::string(head.method_string())};
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.append(std::string(field.name_string()), std::string(field.value()));
    }
    bool send_continue = head.version() >= 11 && iequals(head[http::field::expect], "100-continue");
    bool body_timed_out = false;
    const BodyPace pace{settings.request_timeout, settings.body_min_rate, settings.body_timeout};
    auto body = std::make_unique<ParserBody>(stream, buffer, parser, pace, settings.write_timeout, send_continue,
                                             body_timed_out);
    // A handler exception leaves this task and closes only this connection.
    Response response = co_await worker.app->handle(std::move(request), std::move(body));
    bool refused_upgrade = false;
    if (body_timed_out) {
      // Whatever the handler made of the failed read, the client is told
      // why; the rest of its body is never read.
      response = error_response(Error(408).title("Request Timeout").detail("The request body did not arrive in time"));
    } else if (response.websocket) {
      if (auto websocket = WebSocketSlot::take(this)) {
        // The route took the connection over; it still counts toward the
        // bound until its session ends.
        http::request<http::empty_body> upgrade(head.base());
        tcp::socket socket = stream.release_socket();
        const internal::WebSocketLimits limits{worker.app->settings().json_payload_size, settings.write_timeout,
                                               settings.websocket_idle_timeout};
        co_await internal::serve_websocket(std::move(socket), buffer, std::move(upgrade), response, limits,
                                           worker.websockets);
        co_return;
      }
      response = error_response(Error(503).title("Too many websocket connections"));
      refused_upgrade = true;
    }
    // Unread body bytes must never be taken for the next request; a refused
    // upgrade or body leaves the connection too.
    bool keep_alive = head.keep_alive() && parser.is_done() && !body_timed_out && !refused_upgrade;
    if (!co_await write_response(stream, response, head.version(), keep_alive,
                                 settings.write_timeout)) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

std::expected<ServerHandle, tarvel_async::IoError> ServerHandle::start(const ServerSettings& settings,
                                                         AppFactory factory) {
  auto impl = std::make_shared<Impl>(settings);
  boost::system::error_code error;
  auto address = asio::ip::make_address(settings.listen_address.ip, error);
  if (error) return std::unexpected(io_error(error));
  tcp::endpoint endpoint(address, settings.listen_address.port);
  // The stop signals are caught before the port accepts: a client that
  // connected and then signalled must never find the default action.
  if (settings.handle_signals) {
    impl->signals.emplace(impl->accept_context, SIGINT, SIGTERM, SIGQUIT);
    Impl* raw = impl.get();
    impl->signals->async_wait([raw](const boost::system::error_code& signal_error, int) {
      if (!signal_error) raw->begin_stop();
    });
  }
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), error) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), error) ||
      acceptor.bind(endpoint, error) || acceptor.listen(LISTEN_BACKLOG, error)) {
    return std::unexpected(io_error(error));
  }
  auto bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(io_error(error));
  impl->local = tarvel_async::SocketAddress{bound.address().to_string(), bound.port()};

  std::size_t count = settings.workers > 0 ? settings.workers : tarvel_async::available_processors();
  auto shared_factory = std::make_shared<AppFactory>(std::move(factory));
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Impl::Worker>();
    Impl::Worker* raw = worker.get();
    impl->workers.push_back(std::move(worker));
    raw->thread = tarvel::spawn_guarded([raw, shared_factory, i] {
      name_thread(fmt::format("http-worker-{}", i));
      raw->app.emplace((*shared_factory)());
      auto work = asio::make_work_guard(raw->loop);
      for (;;) {
        try {
          raw->loop.run();
          break;
        } catch (const std::exception& e) {
          // Thrown inside one connection's reading or writing, outside its
          // task: the loop goes on (Asio allows this), and that connection's
          // task, whose operation unwound, is dropped and closes it.
          tarvel::target_logger<"tarvel_api::web">()->error("HTTP connection closed after a failure: {}", e.what());
        }
      }
    });
  }
  Impl* raw = impl.get();
  asio::co_spawn(impl->accept_context, raw->accept_loop(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  // A signal caught already runs its handler as soon as the accepting loop
  // runs, and the stop it begins joins `accept_thread`: the loop waits until
  // the handle is stored.
  std::promise<void> stored;
  impl->accept_thread = tarvel::spawn_guarded([raw, stored = stored.get_future()] {
    name_thread("http-accept");
    stored.wait();
    raw->accept_context.run();
  });
  stored.set_value();
  return ServerHandle(std::move(impl));
}

asio::awaitable<void> ServerHandle::Impl::close_websockets() {
  tarvel_async::LoopEvent done(co_await tarvel_async::current_loop());
  {
    std::lock_guard lock(mutex);
    if (stopping) co_return;
    // No connection is taken meanwhile, so none misses its close frame.
    accept_context.stop();
    // The end of the server wakes this wait too: a worker whose loop was
    // stopped meanwhile never finishes its part.
    waiters.push_back(done);
  }
  auto remaining = std::make_shared<std::atomic<std::size_t>>(workers.size());
  // The frame goes out at once; a client that does not answer it holds the
  // stop only briefly.
  const auto grace = std::min(settings.write_timeout, STOP_CLOSE_GRACE);
  for (auto& worker : workers) {
    internal::OpenWebSockets* open = &worker->websockets;
    tarvel_async::spawn_on(worker->loop.get_executor(), [open, remaining, done, grace]() -> asio::awaitable<void> {
      internal::OpenWebSockets::Goodbye goodbye{SERVICE_RESTART, "Service restart", grace};
      co_await open->close_all(std::move(goodbye));
      if (remaining->fetch_sub(1) == 1) done.notify();
    });
  }
  co_await done.wait();
}

asio::awaitable<void> ServerHandle::stop() const {
  co_await impl_->close_websockets();
  impl_->begin_stop();
  co_await impl_->ended_event();
}

asio::awaitable<std::expected<void, tarvel_async::IoError>> ServerHandle::wait() const {
  co_await impl_->ended_event();
  co_return std::expected<void, tarvel_async::IoError>();
}

tarvel_async::SocketAddress ServerHandle::local_address() const { return impl_->local; }

}  // namespace tarvel_api
