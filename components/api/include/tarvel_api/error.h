#pragma once
// The API error: how every HTTP endpoint fails.
//
// An `Error` is a status, a problem-details body and optional extra headers.
// Handlers return it; the request processing makes it for requests it cannot
// read; `error_response` turns it into the "application/problem+json" answer.
// The two default handlers give the framework's bodiless 404 and 400 answers
// the same form. All of it is plain values, usable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel_api/backends/web/http.h"

namespace tarvel_api {

// The problem-details body. Empty texts are left out of the JSON form.
struct ErrorBody {
  // A URI reference naming the problem type; the JSON member "type".
  std::string docs_uri;
  std::string title;
  std::string detail;
  // The component in which the error arose.
  std::string source;
  std::optional<std::uint8_t> error_code;

  bool empty() const {
    return docs_uri.empty() && title.empty() && detail.empty() && source.empty() &&
           !error_code.has_value();
  }
  // The compact JSON text, members "type", "title", "detail", "source",
  // "error_code" in that order; "{}" when `empty()`.
  std::string to_json() const;
  // "ErrorBody { docs_uri: ..., title: ..., ... }".
  std::string debug_string() const;

  bool operator==(const ErrorBody&) const = default;
};

class Error {
 public:
  // An error with `http_code`, an empty body and no extra headers.
  explicit Error(std::uint16_t http_code) : http_code(http_code) {}

  static Error bad_request() { return Error(400); }
  static Error forbidden() { return Error(403); }
  static Error not_found() { return Error(404); }
  // A 500 whose detail is `cause`.
  static Error internal(std::string_view cause) {
    return Error(500).detail(cause);
  }

  // Setters replace the field and give the error back, so that calls chain.
  Error title(std::string_view text) && { return std::move(title(text)); }
  Error detail(std::string_view text) && { return std::move(detail(text)); }
  Error source(std::string_view text) && { return std::move(source(text)); }
  Error& title(std::string_view text) & {
    body.title = text;
    return *this;
  }
  Error& detail(std::string_view text) & {
    body.detail = text;
    return *this;
  }
  Error& source(std::string_view text) & {
    body.source = text;
    return *this;
  }

  // The title, ": ", the detail.
  std::string message() const;
  // "Error { http_code: ..., body: ErrorBody { ... }, headers: [...] }".
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

  std::uint16_t http_code;
  ErrorBody body;
  // Extra headers of the answer, in the order they are appended.
  Headers headers;
};

// What a route or a step of one yields: its value, or the error the request
// is answered with.
template <typename T>
using ApiResult = std::expected<T, Error>;

// The answer to `error`: its status, Content-Type "application/problem+json"
// (also without a body), the JSON body as bytes unless the body is empty, and
// every extra header appended after those in place.
Response error_response(const Error& error);

// Turns a processing's outcome into the answer: a response as it is, an error
// through `error_response`. An error with status 500 is logged at error level
// as "Internal Server Error: " and its debug form.
Response into_response(ApiResult<Response> outcome);

// The default 404 handler: replaces a response without a body of its own
// (no body, the empty-body marker, or a carried-over body) with the
// problem-details "Method not found" answer for the request's path; keeps any
// other response as it is.
Response default_not_found(const Request& request, Response response);

// The default 400 handler: as `default_not_found`, with the answer
// "Bad request".
Response default_bad_request(const Request& request, Response response);

}  // namespace tarvel_api
