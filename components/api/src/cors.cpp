/*
 * Turns the allowed-origin setting into a policy and applies that policy to requests and
 * responses. An AllowOrigin comes from plain text or from a configuration node, and
 * CorsPolicy::create checks its entries before any request is judged by them. For a request,
 * intercept either answers it itself (a preflight or a refusal) or lets it through, and decorate
 * then adds the headers to the answer. Since decorate echoes the Origin without checking it,
 * intercept has to come first.
 */
#include "tarvel_api/cors.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace tarvel_api {

namespace {

constexpr std::string_view INVALID_WHITELIST = "Invalid AllowOrigin::Whitelist value";
constexpr std::array<std::string_view, 7> ALLOWED_METHODS = {"GET",   "HEAD",  "POST",  "OPTIONS",
                                                             "PUT",   "PATCH", "DELETE"};
constexpr std::string_view ALLOWED_METHODS_TEXT = "GET, HEAD, POST, OPTIONS, PUT, PATCH, DELETE";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `text[i]`; `length` is its size in
// bytes. Invalid bytes decode as themselves with length 1 (never white).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[i]);
  // The leading byte gives the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A continuation
  // byte such as 0x80 matches none of the patterns and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    length = 1;
    // The result for a broken sequence is 0xFFFD, not the byte's own value, so a stray 0x85 or
    // 0xA0 is not taken for the white space of that number.
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont >> 6) != 0x2) {
      length = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003, which
    // is_white_space accepts.
    c = (c << 6) | (cont & 0x3F);
  }
  length = n;
  return c;
}

// The start of the last code point that ends at `end`.
std::size_t last_code_point(std::string_view text, std::size_t end) {
  // Needs end > 0. The walk back passes at most three continuation bytes, as a UTF-8 sequence has
  // no more than four bytes.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) >> 6) == 0x2) {
    --start;
  }
  return start;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = last_code_point(text, end);
    std::size_t length = 0;
    char32_t c = decode_at(text, start, length);
    // The decoded code point must reach exactly to end. For "x" followed by a space and a stray
    // 0x80, the walk back lands on the space with length 1, one byte short, so trimming stops
    // instead of cutting the stray byte along with the space.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_host_name(std::string_view text) {
  if (text.empty()) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // An empty label fails, so "a..b" and ".a" are refused here; the final check does the same
      // for "a.".
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool is_acceptable_origin(std::string_view origin) {
  return origin == "*" || is_host_name(origin) || boost::urls::parse_uri(origin).has_value();
}

// Header values the layer accepts as an Origin: visible ASCII, spaces and
// tabs.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// The layer's refusal: an inner layer's own answer, which the default 400
// handler outside replaces.
Response rejection(std::string_view reason) {
  Response response;
  response.status = 400;
  // has_own_body in error.cpp does not count CarriedOver as a body of its own, which is what lets
  // the default 400 handler replace this one.
  response.body_kind = BodyKind::CarriedOver;
  response.body = std::string(reason);
  return response;
}

}  // namespace

const std::vector<std::string>& AllowOrigin::origins() const {
  // Gives the returned reference something that outlives the call when there is no list.
  static const std::vector<std::string> none;
  return origins_ ? *origins_ : none;
}

std::expected<AllowOrigin, std::string> AllowOrigin::from_str(std::string_view text) {
  if (text == "*") return AllowOrigin::any();
  std::vector<std::string> origins;
  for (;;) {
    auto comma = text.find(',');
    auto piece = trim_white_space(text.substr(0, comma));
    // Empty pieces are skipped, so "a.com, ,b.com" gives two origins; text with nothing but commas
    // and white space ends in the error below.
    if (!piece.empty()) origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (origins.empty()) return std::unexpected(std::string(INVALID_WHITELIST));
  return AllowOrigin::whitelist(std::move(origins));
}

tarvel_records::Result<AllowOrigin> read_value(const tarvel_records::Node& node,
                                               std::type_identity<AllowOrigin>) {
  using tarvel_records::Node;
  constexpr std::string_view EXPECTED = "a list of hosts or \"*\"";
  if (node.kind == Node::Kind::String) {
    if (node.text == "*") return AllowOrigin::any();
    // A single string becomes one entry as it stands: unlike from_str, it is neither split at
    // commas nor trimmed.
    return AllowOrigin::whitelist({node.text});
  }
  if (node.kind == Node::Kind::Array) {
    std::vector<std::string> origins;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      const Node& item = node.items[i];
      if (item.kind != Node::Kind::String) {
        auto error = tarvel_records::Error::invalid_type(item, "a string");
        error.at(item).inside_index(i);
        return std::unexpected(std::move(error));
      }
      origins.push_back(item.text);
    }
    return AllowOrigin::whitelist(std::move(origins));
  }
  return std::unexpected(tarvel_records::Error::invalid_type(node, EXPECTED));
}

AllowOriginFileForm to_file_form(const AllowOrigin& allow_origin) {
  if (allow_origin.is_any()) return std::string("*");
  const auto& origins = allow_origin.origins();
  // A list holding just "*" stays a list, because read_value would read the bare string back as
  // any origin.
  if (origins.size() == 1 && origins[0] != "*") return origins[0];
  return origins;
}

std::expected<CorsPolicy, std::string> CorsPolicy::create(
    const std::optional<AllowOrigin>& allow_origin, ApiAccess access) {
  CorsPolicy policy;
  if (!allow_origin) {
    // Without a setting, public access admits every origin, while any other access leaves the list
    // empty and so matches none.
    policy.any_ = access == ApiAccess::Public;
    return policy;
  }
  if (allow_origin->is_any()) {
    policy.any_ = true;
    return policy;
  }
  for (const auto& origin : allow_origin->origins()) {
    if (!is_acceptable_origin(origin)) {
      return std::unexpected(fmt::format(
          "Invalid allowed origin \"{}\": expected a URI, a host name or \"*\"", origin));
    }
  }
  policy.origins_ = allow_origin->origins();
  return policy;
}

bool CorsPolicy::admits(std::string_view origin) const {
  // Applies even when any origin is allowed, because an admitted value is echoed into a response
  // header.
  if (!is_visible_ascii(origin)) return false;
  return any_ || std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::optional<Response> CorsPolicy::intercept(const Request& request) const {
  auto origin = request.headers.get("Origin");
  // Every OPTIONS request is answered in this branch and so never reaches an endpoint.
  if (request.method == Method::options()) {
    if (!origin || !admits(*origin)) return rejection("Origin is not allowed to make this request");
    auto method = request.headers.get("Access-Control-Request-Method");
    if (!method || std::find(ALLOWED_METHODS.begin(), ALLOWED_METHODS.end(), *method) ==
                       ALLOWED_METHODS.end()) {
      return rejection("Requested method is not allowed");
    }
    Response preflight;
    preflight.status = 200;
    preflight.headers.append("Access-Control-Allow-Origin", std::string(*origin));
    preflight.headers.append("Access-Control-Allow-Methods", std::string(ALLOWED_METHODS_TEXT));
    // The requested header names are echoed back, as the policy keeps no list of allowed ones.
    if (auto headers = request.headers.get("Access-Control-Request-Headers")) {
      preflight.headers.append("Access-Control-Allow-Headers", std::string(*headers));
    }
    // The answer depends on these three request headers, so a cache must not reuse it for a
    // request where they differ.
    preflight.headers.append("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return preflight;
  }
  // A request without an Origin header passes; a refused one is stopped before an endpoint runs.
  if (origin && !admits(*origin)) return rejection("Origin is not allowed to make this request");
  return std::nullopt;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  auto origin = request.headers.get("Origin");
  if (!origin) return;
  response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  // An existing value is kept and extended, so "Accept-Encoding" becomes "Accept-Encoding,
  // Origin".
  if (auto vary = response.headers.get("Vary")) {
    std::string value = std::string(*vary) + ", Origin";
    response.headers.set("Vary", std::move(value));
  } else {
    response.headers.append("Vary", "Origin");
  }
}

}  // namespace tarvel_api
