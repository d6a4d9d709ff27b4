#pragma once
// Allowed origins: a web server's cross-origin policy and its layer.
//
// `AllowOrigin` is either every origin or a list of origins, compared exactly
// with a request's Origin header. It has a command-line form (`from_str`) and
// a configuration-file form (read through the record reader, written with
// `to_file_form`). A `CorsPolicy` is what a server worker's application
// applies; it is made once per server start and only read afterwards.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/with.h"
#include "tarvel_records/records.h"

namespace tarvel_api {

class AllowOrigin {
 public:
  // Every origin.
  static AllowOrigin any() { return AllowOrigin(); }
  // Exactly these origins, in order.
  static AllowOrigin whitelist(std::vector<std::string> origins) {
    return AllowOrigin(std::move(origins));
  }

  bool is_any() const { return !origins_.has_value(); }
  // The listed origins; empty for `Any`.
  const std::vector<std::string>& origins() const;

  // The command-line form: exactly "*" is `Any`; anything else is split at
  // every ",", each piece trimmed of white space and empty pieces dropped.
  // Fails with "Invalid AllowOrigin::Whitelist value" when nothing is left.
  static std::expected<AllowOrigin, std::string> from_str(std::string_view text);

  bool operator==(const AllowOrigin&) const = default;

 private:
  AllowOrigin() = default;
  explicit AllowOrigin(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  std::optional<std::vector<std::string>> origins_;
};

// The configuration-file form: exactly "*" is `Any`, any other string a list
// of that one string, an array of strings a list (possibly empty); anything
// else is an invalid type expecting `a list of hosts or "*"`.
tarvel_records::Result<AllowOrigin> read_value(const tarvel_records::Node& node,
                                               std::type_identity<AllowOrigin>);

// The configuration-file form as written: a string or an array of strings.
using AllowOriginFileForm = std::variant<std::string, std::vector<std::string>>;

// `Any` is "*", a list of one origin that origin's string, any other list an
// array. A list whose only origin is "*" is written as the array ["*"], so
// that it reads back as that list rather than as `Any`.
AllowOriginFileForm to_file_form(const AllowOrigin& allow_origin);

// The cross-origin policy a server applies.
class CorsPolicy {
 public:
  // The policy of a server with the optional setting `allow_origin`. Without
  // a setting the public server admits every origin and the private server,
  // which has no authentication, none. An empty list admits none. Fails with
  // a text naming the first origin that is neither a URI, a host name nor
  // "*".
  static std::expected<CorsPolicy, std::string> create(
      const std::optional<AllowOrigin>& allow_origin, ApiAccess access);

  // Whether a request with this Origin value may be served.
  bool admits(std::string_view origin) const;

  // Answers a request that the layer handles itself (every OPTIONS request,
  // and any request with an Origin it refuses), or nothing when the request
  // goes on to the routes.
  std::optional<Response> intercept(const Request& request) const;
  // Adds the cross-origin headers to the answer of a request that went on.
  void decorate(const Request& request, Response& response) const;

 private:
  CorsPolicy() = default;

  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace tarvel_api
