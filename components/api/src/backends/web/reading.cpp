// Reading a request's JSON body with its content-type, size and encoding
// checks, and the readers' log lines.

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "debug_text.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_base/log.h"

namespace tarvel_api {

namespace {

// A compressed JSON body may take this many times the JSON limit in raw bytes
// before it is refused as too large. Honest compressed data is smaller than
// what it decodes to, or larger only by its framing (gzip's stored blocks add
// 5 bytes per 64 KiB, brotli's less), so four times the limit plus
// `RAW_BODY_ALLOWANCE` leaves a wide margin; what it stops is a body of
// blocks that decode to nothing, which would otherwise be read without end.
constexpr std::size_t RAW_BODY_MULTIPLE = 4;
// Room for the framing of a compressed body under a small limit.
constexpr std::size_t RAW_BODY_ALLOWANCE = 4096;

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_tchar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_ows(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The media type's subtype, or nothing when the text is no media type.
std::optional<std::string> media_subtype(std::string_view text) {
  skip_ows(text);
  if (take_token(text).empty()) return std::nullopt;
  if (text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  auto subtype = take_token(text);
  if (subtype.empty()) return std::nullopt;
  for (;;) {
    skip_ows(text);
    if (text.empty()) break;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_ows(text);
    if (text.empty() || text.front() == ';') continue;
    if (take_token(text).empty()) return std::nullopt;
    if (text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      bool closed = false;
      while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        if (c == '\\' && !text.empty()) {
          text.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else if (take_token(text).empty()) {
      return std::nullopt;
    }
  }
  std::string lowered(subtype);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

tarvel_records::Result<NoQuery> read_value(const tarvel_records::Node& node, std::type_identity<NoQuery>) {
  static const auto fields = tarvel_records::Fields<NoQuery>("NoQuery");
  return fields.read(node);
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto subtype = media_subtype(*content_type);
  return subtype && (*subtype == "json" || subtype->ends_with("+json"));
}

namespace internal {

std::size_t raw_body_limit(std::size_t limit) {
  if (limit > (std::numeric_limits<std::size_t>::max() - RAW_BODY_ALLOWANCE) / RAW_BODY_MULTIPLE) {
    return std::numeric_limits<std::size_t>::max();
  }
  return RAW_BODY_MULTIPLE * limit + RAW_BODY_ALLOWANCE;
}

boost::asio::awaitable<std::expected<tarvel_crypto::Bytes, std::string>> read_json_payload(
    Request request, std::unique_ptr<BodyStream> body) {
  const std::size_t limit = request.settings.json_payload_size;
  if (!is_json_content_type(request.headers.get("Content-Type"))) {
    co_return std::unexpected(std::string("Content type error"));
  }
  if (auto length = request.headers.get("Content-Length")) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size() && declared > limit) {
      co_return std::unexpected(std::string("Json payload size is bigger than allowed"));
    }
    if (ec == std::errc::result_out_of_range) {
      co_return std::unexpected(std::string("Json payload size is bigger than allowed"));
    }
  }
  bool raw_exceeded = false;
  auto decoded = decoding_body(
      limit_body(std::move(body), raw_body_limit(limit), raw_exceeded),
      request.headers.get("Content-Encoding"));
  auto payload = co_await decoded->read_all(limit);
  if (!payload) {
    if (payload.error().kind == BodyStream::ReadError::Kind::TooLarge || raw_exceeded) {
      co_return std::unexpected(std::string("Json payload size is bigger than allowed"));
    }
    co_return std::unexpected("Error that occur during reading payload: " + payload.error().text);
  }
  co_return std::move(*payload);
}

void log_query_failure(std::string_view path) {
  tarvel::target_logger<"tarvel_api::web">()->debug("Failed during Query extractor deserialization. Request path: {}", tarvel::quoted(path));
}

void log_json_failure(std::string_view path) {
  tarvel::target_logger<"tarvel_api::web">()->debug("Failed to deserialize Json from payload. Request path: {}", path);
}

}  // namespace internal

}  // namespace tarvel_api
