#pragma once
// The web backend's own HTTP values: methods, header lists, requests,
// responses with their body kinds, and the body stream a request's payload is
// read from.
//
// These are what handlers, layers and the request processing exchange; the
// HTTP server converts them to and from its wire library, which stays out of
// this header. A request and its body stream belong to the server worker that
// received them and are used from that worker's thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_crypto/bytes.h"

namespace tarvel_api {

class WebSocket;
// What runs a connection taken over as a websocket; the connection ends when
// it completes.
using WebSocketSession = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

// An HTTP method by its exact (case-sensitive) token; extension methods keep
// their text.
struct Method {
  std::string text;

  static Method get() { return {"GET"}; }
  static Method head() { return {"HEAD"}; }
  static Method post() { return {"POST"}; }
  static Method put() { return {"PUT"}; }
  static Method patch() { return {"PATCH"}; }
  static Method del() { return {"DELETE"}; }
  static Method options() { return {"OPTIONS"}; }

  bool operator==(const Method&) const = default;
};

// Header fields in the order they were added, names kept as written. Lookups
// compare names without regard to case; a name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field after the existing ones, also when the name is present.
  void append(std::string name, std::string value);
  // Removes every field of that name, then appends one.
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void erase(std::string_view name);
  // The first value of that name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// Compares two header names (or other tokens) without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

// The JSON body limit when a server sets none.
inline constexpr std::size_t DEFAULT_JSON_PAYLOAD_SIZE = 32768;
// The raw body limit of `BodyStream::read_all` when the caller sets none.
inline constexpr std::size_t DEFAULT_PAYLOAD_SIZE = 262144;

// Settings that a server worker's application attaches to every request.
struct AppSettings {
  // Largest JSON request body, counted after decompression.
  std::size_t json_payload_size = DEFAULT_JSON_PAYLOAD_SIZE;
};

// An HTTP request without its body; the body comes as a `BodyStream`.
struct Request {
  Method method;
  // The request target as sent: path and optional "?query".
  std::string target;
  Headers headers;
  AppSettings settings;

  // The target's path, without the query string.
  std::string_view path() const;
  // The text after the first "?", or the empty text without one.
  std::string_view query_string() const;
};

// The payload of a request, delivered in chunks as it arrives.
class BodyStream {
 public:
  // How a whole-body read fails.
  struct ReadError {
    enum class Kind { TooLarge, Stream };
    Kind kind;
    // The stream's text (empty for `TooLarge`).
    std::string text;
  };

  BodyStream() = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  virtual ~BodyStream() = default;

  // The next chunk; nothing at the end of the body; an error text when the
  // stream fails. Chunks may be empty.
  virtual boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, std::string>>
  next() = 0;

  // Collects the whole body. Fails with `TooLarge` as soon as the collected
  // bytes plus the next chunk would exceed `limit` (so exactly `limit` bytes
  // pass), or with the stream's error text.
  boost::asio::awaitable<std::expected<tarvel_crypto::Bytes, ReadError>> read_all(
      std::size_t limit = DEFAULT_PAYLOAD_SIZE);
};

// A body stream over chunks already in memory; an empty list is an empty body.
std::unique_ptr<BodyStream> make_memory_body(std::vector<tarvel_crypto::Bytes> chunks);

// A body stream that yields `chunks`, then fails with `error`.
std::unique_ptr<BodyStream> make_failing_body(std::vector<tarvel_crypto::Bytes> chunks,
                                              std::string error);

// Wraps `raw` so that it yields decompressed chunks when `content_encoding` is
// "br", "gzip" or "deflate" (any case); any other value returns `raw` as it
// is. Decompression is incremental: no chunk it yields is larger than a small
// fixed bound, whatever the compression ratio. Corrupt data is a stream error.
std::unique_ptr<BodyStream> decoding_body(std::unique_ptr<BodyStream> raw,
                                          std::optional<std::string_view> content_encoding);

// Passes `inner` through until more than `limit` bytes have come in all; the
// chunk that crosses the limit is not passed on: the stream fails instead and
// sets `exceeded`, which must outlive the stream. A caller tells a body that
// was too large from another stream failure by `exceeded`.
std::unique_ptr<BodyStream> limit_body(std::unique_ptr<BodyStream> inner, std::size_t limit,
                                       bool& exceeded);

// How a response carries its body.
enum class BodyKind {
  // No body at all.
  None,
  // The framework's own empty body, as on its answer for an unmatched path.
  Empty,
  // Bytes written by an endpoint or by the framework, possibly zero of them.
  Bytes,
  // A body produced chunk by chunk.
  Stream,
  // A body that an inner layer carried over from its own answer type, as on
  // the cross-origin layer's rejections.
  CarriedOver,
};

// An HTTP response.
struct Response {
  std::uint16_t status = 200;
  Headers headers;
  BodyKind body_kind = BodyKind::None;
  // The body for `Bytes` and `CarriedOver`.
  std::string body;
  // The body for `Stream`.
  std::shared_ptr<BodyStream> stream;
  // When set, the server takes the connection over as a websocket and runs
  // this session on it (see "tarvel_api/backends/web/websocket.h").
  std::shared_ptr<const WebSocketSession> websocket;

  // The framework's bodiless answer with `status` (`BodyKind::Empty`).
  static Response empty(std::uint16_t status);
  // A response whose body is `body` (`BodyKind::Bytes`).
  static Response bytes(std::uint16_t status, std::string body);
  // The takeover of the connection by `session` (status 101, no body).
  static Response websocket_upgrade(WebSocketSession session);
};

}  // namespace tarvel_api
