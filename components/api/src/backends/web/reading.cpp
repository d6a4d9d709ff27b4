// Reading a request's input: the query string's form pairs and the JSON body
// with its content-type, size and encoding checks.

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "debug_text.h"
#include "tarvel_api/backends/web.h"

namespace tarvel_api {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, then percent-escapes; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b == 0xE0) {
      needed = 2, lower = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      needed = 2;
    } else if (b == 0xED) {
      needed = 2, upper = 0x9F;
    } else if (b == 0xF0) {
      needed = 3, lower = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      needed = 3;
    } else if (b == 0xF4) {
      needed = 3, upper = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= needed; ++k) {
      if (i + k >= n) break;
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if (c < lower || c > upper) break;
      lower = 0x80, upper = 0xBF;
    }
    if (k > needed) {
      out.append(bytes.substr(i, needed + 1));
      i += needed + 1;
    } else {
      out += REPLACEMENT;
      i += k;
    }
  }
  return out;
}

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

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto name = pair.substr(0, eq);
      auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto subtype = media_subtype(*content_type);
  return subtype && (*subtype == "json" || subtype->ends_with("+json"));
}

namespace internal {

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
  auto decoded = decoding_body(std::move(body), request.headers.get("Content-Encoding"));
  auto payload = co_await decoded->read_all(limit);
  if (!payload) {
    if (payload.error().kind == BodyStream::ReadError::Kind::TooLarge) {
      co_return std::unexpected(std::string("Json payload size is bigger than allowed"));
    }
    co_return std::unexpected("Error that occur during reading payload: " + payload.error().text);
  }
  co_return std::move(*payload);
}

void log_query_failure(std::string_view path) {
  spdlog::debug("Failed during Query extractor deserialization. Request path: {}", quoted(path));
}

void log_json_failure(std::string_view path) {
  spdlog::debug("Failed to deserialize Json from payload. Request path: {}", path);
}

}  // namespace internal

}  // namespace tarvel_api
