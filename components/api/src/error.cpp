/*
 * Turns failures into HTTP answers with a problem+json body. An endpoint's outcome goes through
 * into_response, which passes a success on and hands an Error to error_response. The two default
 * handlers use the same path to fill in answers that arrive without a body of their own.
 */
#include "tarvel_api/error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "debug_text.h"
#include "tarvel_base/log.h"

namespace tarvel_api {

std::string ErrorBody::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Empty texts are left out rather than sent as "", and the ordered type keeps the members in the
  // order they are set here.
  if (!docs_uri.empty()) json["type"] = docs_uri;
  if (!title.empty()) json["title"] = title;
  if (!detail.empty()) json["detail"] = detail;
  if (!source.empty()) json["source"] = source;
  if (error_code) json["error_code"] = *error_code;
  // Texts come from our own code and its callers; a stray invalid byte must
  // not turn an error answer into a second failure.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ErrorBody::debug_string() const {
  return fmt::format(
      "ErrorBody {{ docs_uri: {}, title: {}, detail: {}, source: {}, error_code: {} }}",
      internal::quoted(docs_uri), internal::quoted(title), internal::quoted(detail),
      internal::quoted(source), error_code ? fmt::format("Some({})", *error_code) : "None");
}

std::string Error::message() const { return body.title + ": " + body.detail; }

std::string Error::debug_string() const {
  std::string headers_text;
  for (const auto& [name, value] : headers.fields()) {
    if (!headers_text.empty()) headers_text += ", ";
    headers_text += internal::quoted(name) + ": " + internal::quoted(value);
  }
  return fmt::format("Error {{ http_code: {}, body: {}, headers: {{{}}} }}", http_code,
                     body.debug_string(), headers_text);
}

Response error_response(const Error& error) {
  Response response;
  response.status = error.http_code;
  response.headers.append("Content-Type", "application/problem+json");
  if (error.body.empty()) {
    response.body_kind = BodyKind::None;
  } else {
    response.body_kind = BodyKind::Bytes;
    response.body = error.body.to_json();
  }
  for (const auto& [name, value] : error.headers.fields()) response.headers.append(name, value);
  return response;
}

Response into_response(ApiResult<Response> outcome) {
  if (outcome) return std::move(*outcome);
  // Only status 500 is logged, with body and headers in their debug form; any other error goes to
  // the client without a log entry.
  if (outcome.error().http_code == 500) {
    tarvel::target_logger<"tarvel_api">()->error("Internal Server Error: {}", outcome.error().debug_string());
  }
  return error_response(outcome.error());
}

namespace {

// Whether a default handler leaves `response` alone: it has content that an
// endpoint or the framework wrote on purpose.
bool has_own_body(const Response& response) {
  // The remaining kinds, such as None and CarriedOver, count as no content. The refusal built in
  // cors.cpp is CarriedOver and is therefore replaced.
  return response.body_kind == BodyKind::Bytes || response.body_kind == BodyKind::Stream;
}

}  // namespace

Response default_not_found(const Request& request, Response response) {
  if (has_own_body(response)) return response;
  // A new response is built, so headers set on the one passed in are dropped.
  return error_response(Error::not_found().title("Method not found").detail(
      fmt::format("API endpoint `{}` doesn't exist", request.path())));
}

Response default_bad_request(const Request&, Response response) {
  if (has_own_body(response)) return response;
  // The reason text of a carried-over refusal does not reach the client; it sees only this title.
  return error_response(Error::bad_request().title("Bad request"));
}

}  // namespace tarvel_api
