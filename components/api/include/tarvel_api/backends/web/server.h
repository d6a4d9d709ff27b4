#pragma once
// The HTTP server: plain HTTP/1.1 on a bound listening socket, served by a
// pool of worker threads.
//
// An accepting thread hands each connection to one of N workers; each worker
// runs a single-threaded loop with its own `WebApp`, made by the factory on
// that worker's thread when it starts. A connection is served by one task on
// its worker; an exception from a handler ends only that connection. A stop
// closes the listening socket and the workers at once, without waiting for
// requests in flight. The handle may be used from any loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/app.h"
#include "tarvel_async/socket_address.h"

namespace tarvel_api {

// How long one write of an answer may take: five seconds, like the request
// timeout. A client that takes nothing for that long is gone or hostile, and
// one write is at most one answer or one chunk of a streamed one.
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT{5000};

struct ServerSettings {
  tarvel_async::SocketAddress listen_address;
  // Worker threads; 0 means one per processor the process may run on.
  std::size_t workers = 0;
  // Whether SIGINT, SIGTERM and SIGQUIT stop the server (which then ends
  // with success).
  bool handle_signals = true;
  // How long an idle connection is kept open between requests.
  std::chrono::milliseconds keep_alive{5000};
  // How long a client has to send a request head; also how long each read of
  // a body may wait for the next bytes.
  std::chrono::milliseconds request_timeout{5000};
  // A body must keep coming at this many bytes per second on average: the
  // time spent waiting for a body may be `request_timeout` plus one second
  // per `body_min_rate` bytes received, and at most `body_timeout`. A body
  // that misses this is answered 408. 1 KiB/s lets a slow link send any
  // size, while a client trickling a byte every few seconds is dropped after
  // about `request_timeout`.
  std::size_t body_min_rate = 1024;
  // The longest wait for one body, sized for the largest bodies the node's
  // routes take (16 MiB uploads then need about 56 KiB/s).
  std::chrono::milliseconds body_timeout{300000};
  // How long a client may take to receive each piece of an answer (each
  // write); a connection whose answer cannot be written in time is closed.
  std::chrono::milliseconds write_timeout{DEFAULT_WRITE_TIMEOUT};
  // Connections served at once; further ones wait in the listening backlog
  // until one ends. 0 means the default of `default_max_connections`.
  std::size_t max_connections = 0;
  // Websocket sessions open at once, counted among the connections; a
  // further upgrade is answered 503, so that plain requests always keep the
  // rest of the connections. 0 means a quarter of the connection bound (at
  // least one).
  std::size_t max_websockets = 0;
  // A websocket client that sends nothing for half this long is pinged, and
  // closed when it has sent nothing, not even the pong, for this long.
  std::chrono::milliseconds websocket_idle_timeout{30000};
};

// Makes a worker's application; called on each worker thread as it starts.
using AppFactory = std::function<WebApp()>;

// Connections one server holds at most when its settings name no bound: a
// quarter of the process's limit on open descriptors, so that a public and a
// private server together leave half of them to the storage engine and peer
// connections, and at most 10,000 (each connection holds a descriptor, a
// task and up to 8 KiB of unparsed input).
std::size_t default_max_connections();

class ServerHandle {
 public:
  // Binds the listening socket (address reuse, backlog 128) and starts the
  // server. Fails with the binding's error.
  static std::expected<ServerHandle, tarvel_async::IoError> start(const ServerSettings& settings,
                                                    AppFactory factory);

  // Stops the server: open websockets first get a close frame with 1012
  // (service restart), whose answers it waits for a second at most; then the server
  // stops without further grace and completes once it no longer accepts and
  // its workers have ended. Stopping a stopped server does nothing.
  boost::asio::awaitable<void> stop() const;

  // Completes when the server has ended (a stop or a signal), with its
  // result.
  boost::asio::awaitable<std::expected<void, tarvel_async::IoError>> wait() const;

  // The address actually bound (useful with port 0).
  tarvel_async::SocketAddress local_address() const;

 private:
  struct Impl;
  explicit ServerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel_api
