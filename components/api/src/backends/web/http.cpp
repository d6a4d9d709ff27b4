/*
 * Holds header fields, splits request targets, streams bodies and builds responses. A body is
 * pulled through `next` chunk by chunk: an empty optional is its end, an error its failure, and
 * `read_all` drains a stream this way. The limiting stream owns the one it wraps and counts what
 * passes through. Header lookups and target splitting return views, which last only as long as the
 * text they point into stays unchanged.
 */
#include "tarvel_api/backends/web/http.h"

#include <algorithm>
#include <deque>

namespace tarvel_api {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and other bytes must match
// exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::append(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removes the fields of that name in whatever case. It has to come first, because `name` is
  // moved from in the next step.
  erase(name);
  append(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals(field.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    // With repeated fields the first one added wins; `get_all` gives the others too.
    if (iequals(field_name, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field_name, value] : fields_) {
    if (iequals(field_name, name)) values.push_back(value);
  }
  return values;
}

std::string_view Request::path() const {
  std::string_view path = target;
  // Cutting here first keeps a "://" inside the query from being taken for the end of a scheme.
  // Without '?' or '#' the search gives `npos` and the whole target stays.
  path = path.substr(0, path.find_first_of("?#"));
  // Absolute form ("http://host/path"): drop the scheme and the authority.
  if (auto scheme_end = path.find("://"); scheme_end != std::string_view::npos && !path.starts_with('/')) {
    auto rest = path.substr(scheme_end + 3);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Authority form ("host:443", for CONNECT) carries no path at all.
  if (!path.empty() && !path.starts_with('/') && path != "*") return {};
  // A target such as "?x=1" has an empty path and counts as "/", while "*" is returned as it is.
  return path.empty() ? std::string_view("/") : path;
}

std::string_view Request::query_string() const {
  std::string_view rest = target;
  auto question = rest.find('?');
  if (question == std::string_view::npos) return {};
  rest = rest.substr(question + 1);
  // "/a?x=1#f" gives "x=1"; a further '?' stays part of the query.
  return rest.substr(0, rest.find('#'));
}

boost::asio::awaitable<std::expected<tarvel_crypto::Bytes, BodyStream::ReadError>>
BodyStream::read_all(std::size_t limit) {
  tarvel_crypto::Bytes body;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(ReadError{ReadError::Kind::Stream, std::move(chunk.error())});
    if (!chunk->has_value()) co_return body;
    const auto& bytes = **chunk;
    // Tested before the copy, so `body` never grows past `limit`. With a limit of 10 and 6 bytes
    // held, a chunk of 4 is accepted and one of 5 is refused.
    if (body.size() + bytes.size() > limit) {
      co_return std::unexpected(ReadError{ReadError::Kind::TooLarge, {}});
    }
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
}

namespace {

class MemoryBody final : public BodyStream {
 public:
  MemoryBody(std::vector<tarvel_crypto::Bytes> chunks, std::optional<std::string> error)
      : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())),
        error_(std::move(error)) {}

  boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, std::string>> next()
      override {
    if (!chunks_.empty()) {
      auto chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return std::optional(std::move(chunk));
    }
    // Reached only once the chunks are used up. The error is copied, not moved, so later calls
    // report it again.
    if (error_) co_return std::unexpected(*error_);
    co_return std::nullopt;
  }

 private:
  std::deque<tarvel_crypto::Bytes> chunks_;
  std::optional<std::string> error_;
};

// `exceeded_` refers to the caller's flag, which must outlive this stream.
class LimitBody final : public BodyStream {
 public:
  LimitBody(std::unique_ptr<BodyStream> inner, std::size_t limit, bool& exceeded)
      : inner_(std::move(inner)), limit_(limit), exceeded_(exceeded) {}

  boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, std::string>> next()
      override {
    auto chunk = co_await inner_->next();
    if (chunk && chunk->has_value()) {
      read_ += (*chunk)->size();
      if (read_ > limit_) {
        // The flag tells the caller that the limit was the cause even when a stream wrapped around
        // this one, such as a decoder, passes on only error text. The chunk that crosses the limit
        // is discarded whole, and `read_` keeps its size, so later chunks fail too.
        exceeded_ = true;
        co_return std::unexpected(std::string("the body exceeds its limit"));
      }
    }
    co_return chunk;
  }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::size_t limit_;
  bool& exceeded_;
  std::size_t read_ = 0;
};

}  // namespace

std::unique_ptr<BodyStream> make_memory_body(std::vector<tarvel_crypto::Bytes> chunks) {
  return std::make_unique<MemoryBody>(std::move(chunks), std::nullopt);
}

std::unique_ptr<BodyStream> make_failing_body(std::vector<tarvel_crypto::Bytes> chunks,
                                              std::string error) {
  return std::make_unique<MemoryBody>(std::move(chunks), std::move(error));
}

std::unique_ptr<BodyStream> limit_body(std::unique_ptr<BodyStream> inner, std::size_t limit,
                                       bool& exceeded) {
  return std::make_unique<LimitBody>(std::move(inner), limit, exceeded);
}

Response Response::empty(std::uint16_t status) {
  Response response;
  response.status = status;
  response.body_kind = BodyKind::Empty;
  return response;
}

Response Response::bytes(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.body_kind = BodyKind::Bytes;
  response.body = std::move(body);
  return response;
}

Response Response::websocket_upgrade(WebSocketSession session) {
  Response response;
  response.status = 101;
  // Held by shared pointer, so copies of the response refer to one session.
  response.websocket = std::make_shared<const WebSocketSession>(std::move(session));
  return response;
}

}  // namespace tarvel_api
