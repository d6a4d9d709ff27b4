#pragma once
// Request processing of the web backend: reading an endpoint's query, calling
// its handler and answering with JSON.
//
// `serve_request` is what every GET and POST endpoint runs per request: it
// reads the query (`read_query`), awaits the handler, and answers through
// `json_response`, or fails with the API `Error` that the framework answers
// with `error_response`. It runs on the server worker that took the request
// and never blocks it. Exceptions from a handler are not caught here.
//
// This header carries the JSON library and the generic code; include it where
// endpoints are declared, not in headers that many files include.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tarvel_api/api.h"
#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/error.h"
#include "tarvel_api/with.h"
#include "tarvel_records/records.h"

namespace tarvel_api {

// The value of the "warning" header for `text`: "299 - " and the text,
// unchanged, between double quotes.
std::string create_warning_header(std::string_view text);

// The warning text of a deprecated endpoint.
std::string deprecation_warning_text(const EndpointDeprecation& deprecation);

// Whether `value` can be sent as a header value: no byte below 32 except
// horizontal tab, and no byte 127.
bool is_valid_header_value(std::string_view value);

// Whether a Content-Type value is a media type whose subtype is "json" or
// ends in "+json" (parameters allowed); nothing is not.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The query of an endpoint that takes no parameters: any parameter in the
// query string is refused, an empty query string (or a bare "?") reads fine.
struct NoQuery {
  bool operator==(const NoQuery&) const = default;
};
tarvel_records::Result<NoQuery> read_value(const tarvel_records::Node& node, std::type_identity<NoQuery>);

namespace internal {

// The most raw bytes a JSON body may take when its decoded limit is `limit`:
// a compressed body counts against both.
std::size_t raw_body_limit(std::size_t limit);

// Collects a POST body for JSON reading, or fails with the detail text of the
// failed check (content type, size, stream).
boost::asio::awaitable<std::expected<tarvel_crypto::Bytes, std::string>> read_json_payload(
    Request request, std::unique_ptr<BodyStream> body);

void log_query_failure(std::string_view path);
void log_json_failure(std::string_view path);

// The 200 answer around an already written JSON text, with the warning
// header when `deprecation` is present (or the 500 header failure).
Response finish_json_response(const std::optional<EndpointDeprecation>& deprecation,
                              std::string json_text);

// The 500 "text/plain; charset=utf-8" answer to a value the writer refused.
Response json_write_failure(std::string_view message);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A response value's JSON form: the unit value and an absent optional are
// null; everything else uses the value's own JSON conversion.
template <typename T>
nlohmann::ordered_json to_response_json(const T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    return value ? to_response_json(*value) : nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace internal

// A reply that writes its compact JSON text itself, for values whose JSON
// tree would take many times their size (a large array of numbers, say).
template <typename R>
concept WritesJsonText = requires(const R& value) {
  { value.json_text() } -> std::same_as<std::string>;
};

// The successful answer with `value`: status 200, the "warning" header for a
// deprecated endpoint, "content-type" "application/json" and the compact JSON
// text. Never fails: a value the writer refuses gives a 500 text answer with
// the writer's message, an invalid warning value gives a 500 text answer
// "failed to parse header value"; both are logged at error level.
template <typename R>
Response json_response(std::optional<EndpointDeprecation> deprecation, R value) {
  std::string text;
  if constexpr (WritesJsonText<R>) {
    text = value.json_text();
  } else {
    try {
      text = internal::to_response_json(value).dump();
    } catch (const nlohmann::ordered_json::exception& e) {
      return internal::json_write_failure(e.what());
    }
  }
  return internal::finish_json_response(deprecation, std::move(text));
}

// Reads an endpoint's query from `request` through the record-reading module:
// from its query string for `Immutable` endpoints (the body is not read),
// from its JSON body for `Mutable` ones (the query string is not looked at). Fails with a 400 that
// has only a title and a detail. The request and the body are released when
// the reading ends.
template <typename Q>
boost::asio::awaitable<ApiResult<Q>> read_query(Request request,
                                                           std::unique_ptr<BodyStream> body,
                                                           EndpointMutability mutability) {
  if (mutability == EndpointMutability::Immutable) {
    body.reset();
    auto query = tarvel_records::from_query<Q>(request.query_string());
    if (!query) {
      internal::log_query_failure(request.path());
      co_return std::unexpected(Error::bad_request()
                                    .title("Query parse error")
                                    .detail("Query deserialize error: " + query.error().full_message()));
    }
    co_return std::move(*query);
  }
  std::string path(request.path());
  auto payload = co_await internal::read_json_payload(std::move(request), std::move(body));
  if (!payload) {
    internal::log_json_failure(path);
    co_return std::unexpected(
        Error::bad_request().title("JSON body parse error").detail(payload.error()));
  }
  auto query = tarvel_records::from_json<Q>(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!query) {
    internal::log_json_failure(path);
    co_return std::unexpected(Error::bad_request()
                                  .title("JSON body parse error")
                                  .detail("Json deserialize error: " + query.error().full_message()));
  }
  co_return std::move(*query);
}

// Processes one request to an endpoint: reads its query, awaits the handler
// and answers with `json_response`. A read failure or the handler's `Error`
// is the outcome unchanged; the handler is not called after a read failure.
template <typename Q, typename R>
boost::asio::awaitable<ApiResult<Response>> serve_request(
    Request request, std::unique_ptr<BodyStream> body, Handler<Q, R> handler,
    std::optional<EndpointDeprecation> deprecation, EndpointMutability mutability) {
  auto query = co_await read_query<Q>(std::move(request), std::move(body), mutability);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto outcome = co_await handler(std::move(*query));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return json_response(std::move(deprecation), std::move(*outcome));
}

// Turns a declared endpoint into its route handler. The callable is made
// once; for every request it copies the endpoint's function (with what the
// function captured) and the deprecation mark, and starts one
// `serve_request` that owns them together with the request and its body.
template <typename Q, typename R>
RequestHandler to_request_handler(NamedWith<Q, R> named) {
  auto callable = std::make_shared<const RouteFn>(
      [handler = std::move(named.inner.handler), deprecation = std::move(named.inner.deprecation),
       mutability = named.mutability](Request request, std::unique_ptr<BodyStream> body) {
        return serve_request<Q, R>(std::move(request), std::move(body), handler, deprecation,
                                   mutability);
      });
  return RequestHandler{std::move(named.name), to_method(named.mutability), std::move(callable)};
}

template <typename E>
BackendApiBuilder& BackendApiBuilder::endpoint(std::string name, E endpoint) {
  With with(std::move(endpoint));
  using W = decltype(with);
  return raw_handler(to_request_handler(NamedWith<typename W::Query, typename W::Result>{
      std::move(name), std::move(with), EndpointMutability::Immutable}));
}

template <typename E>
BackendApiBuilder& BackendApiBuilder::endpoint_mut(std::string name, E endpoint) {
  With with(std::move(endpoint));
  using W = decltype(with);
  return raw_handler(to_request_handler(NamedWith<typename W::Query, typename W::Result>{
      std::move(name), std::move(with), EndpointMutability::Mutable}));
}

}  // namespace tarvel_api
