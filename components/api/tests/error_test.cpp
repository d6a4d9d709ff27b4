/*
 * Checks how an API error turns into an HTTP response, a display text and a log line, and how the
 * fallback handlers for 404 and 400 treat a response that already exists. error_response gives an
 * Error its status, headers and JSON body; default_not_found or default_bad_request then passes
 * that response through or puts a standard one in its place. The kind of the body decides between
 * the two, so the tests compare body_kind as well as the text.
 */
#include "tarvel_api/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"
#include "tarvel_api/with.h"

namespace tarvel_api {
namespace {

TEST(EndpointRecords, MutabilityAndAccessForms) {
  EXPECT_EQ(to_method(EndpointMutability::Mutable), Method::post());
  EXPECT_EQ(to_method(EndpointMutability::Immutable), Method::get());
  EXPECT_EQ(to_string(ApiAccess::Public), "public");
  EXPECT_EQ(to_string(ApiAccess::Private), "private");
}

TEST(EndpointRecords, PlainFunctionHasNoDeprecationMark) {
  // No template arguments are given: With deduces them from the lambda, and the static_assert pins
  // the result as plain int types without the awaitable and ApiResult wrappers.
  With with([](int x) -> boost::asio::awaitable<ApiResult<int>> { co_return x; });
  static_assert(std::is_same_v<decltype(with), With<int, int>>);
  EXPECT_FALSE(with.deprecation.has_value());
  auto copy = with;
  EXPECT_FALSE(copy.deprecation.has_value());

  With marked([](int x) -> boost::asio::awaitable<ApiResult<int>> { co_return x; },
              EndpointDeprecation{std::nullopt, "use v2"});
  ASSERT_TRUE(marked.deprecation.has_value());
  EXPECT_EQ(marked.deprecation->additional_info, "use v2");
}

// One row of the table: an error and what its response must hold. content_types lists the
// Content-Type values in order, since an error may bring its own.
struct ErrorCase {
  std::string name;
  Error error;
  std::uint16_t status;
  std::vector<std::string> content_types;
  BodyKind body_kind;
  std::string body;
};

TEST(Error, ResponsesTable) {
  Error with_type = Error::bad_request().title("t");
  with_type.headers.append("Content-Type", "text/plain");
  with_type.headers.append("X-Extra", "1");
  Error coded = Error(409).title("Conflict");
  // Zero is a set code, not a missing one, so it must appear in the JSON; errors that leave it
  // unset get no such member.
  coded.body.error_code = 0;
  coded.body.docs_uri = "https://example.org/p";
  coded.body.source = "0:supervisor";

  // Error(503) has neither title nor detail and still gets the problem content type, but
  // BodyKind::None instead of an empty object. Bodies are compared as text, so the order of the
  // JSON members matters.
  std::vector<ErrorCase> cases = {
      {"new with nothing", Error(503), 503, {"application/problem+json"}, BodyKind::None, ""},
      {"title alone", Error::bad_request().title("Query parse error"), 400,
       {"application/problem+json"}, BodyKind::Bytes, R"({"title":"Query parse error"})"},
      {"error code 0 and member order", coded, 409, {"application/problem+json"}, BodyKind::Bytes,
       R"({"type":"https://example.org/p","title":"Conflict","source":"0:supervisor","error_code":0})"},
      {"error code absent", Error::forbidden().detail("no"), 403, {"application/problem+json"},
       BodyKind::Bytes, R"({"detail":"no"})"},
      {"escaping", Error::not_found().title("say \"hi\"").detail("Привет\\"), 404,
       {"application/problem+json"}, BodyKind::Bytes,
       "{\"title\":\"say \\\"hi\\\"\",\"detail\":\"Привет\\\\\"}"},
      {"extra content type", with_type, 400, {"application/problem+json", "text/plain"},
       BodyKind::Bytes, R"({"title":"t"})"},
      {"internal", Error::internal("disk on fire"), 500, {"application/problem+json"},
       BodyKind::Bytes, R"({"detail":"disk on fire"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    auto types = response.headers.get_all("content-type");
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.end()), c.content_types);
    EXPECT_EQ(response.body_kind, c.body_kind);
    EXPECT_EQ(response.body, c.body);
  }
  // Extra headers follow the content type in their own order.
  auto response = error_response(with_type);
  // Three fields: the problem content type, the error's own text/plain and X-Extra. The assertion
  // stops the test before index 2 is read from a shorter list.
  ASSERT_EQ(response.headers.size(), 3u);
  EXPECT_EQ(response.headers.fields()[2].first, "X-Extra");
}

TEST(Error, DisplayForms) {
  // Title and detail are joined by ": " even when one or both are empty, so an error with neither
  // reads as just the separator.
  EXPECT_EQ(Error(503).message(), ": ");
  EXPECT_EQ(Error::internal("boom").message(), ": boom");
  EXPECT_EQ(Error::bad_request().title("A").detail("b").message(), "A: b");
  EXPECT_EQ(Error::bad_request().title("A").message(), "A: ");
}

TEST(Error, DebugForm) {
  Error error = Error::internal("x");
  error.headers.append("X-A", "1");
  // Only the appended X-A shows up: the problem content type is added by error_response and is not
  // part of the error itself.
  EXPECT_EQ(error.debug_string(),
            "Error { http_code: 500, body: ErrorBody { docs_uri: \"\", title: \"\", detail: \"x\", "
            "source: \"\", error_code: None }, headers: {\"X-A\": \"1\"} }");
}

TEST(Error, InternalErrorsAreLoggedWhenAnswered) {
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  into_response(std::unexpected(Error::internal("boom")));
  into_response(std::unexpected(Error::not_found().title("gone")));
  auto errors = capture.texts("error");
  // Two errors are answered but one line is expected: the 500 is logged at error level, the 404 is
  // not.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Internal Server Error: " + Error::internal("boom").debug_string());
}

// Every kind of body, answered with 404 and 400, through the default handlers.
TEST(DefaultHandlers, ReplaceOnlyBodilessAnswers) {
  Request request{Method::get(), "/api/nothing?x=1", {}, {}};
  struct Case {
    BodyKind kind;
    bool replaced;
  };
  std::vector<Case> cases = {{BodyKind::None, true},   {BodyKind::Empty, true},
                             {BodyKind::Bytes, false}, {BodyKind::Stream, false},
                             {BodyKind::CarriedOver, true}};
  for (std::uint16_t status : {404, 400}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << status << " kind " << static_cast<int>(c.kind));
      Response original;
      original.status = status;
      original.body_kind = c.kind;
      // These two headers show what happens to the original: a kept response still has both, a
      // replaced one has only its new Content-Type.
      original.headers.append("Access-Control-Allow-Origin", "http://a.com");
      original.headers.append("Vary", "Origin");
      if (c.kind == BodyKind::Stream) original.stream = make_memory_body({});
      auto result = status == 404 ? default_not_found(request, original)
                                  : default_bad_request(request, original);
      if (!c.replaced) {
        EXPECT_EQ(result.body_kind, c.kind);
        EXPECT_EQ(result.headers, original.headers);
        continue;
      }
      EXPECT_EQ(result.status, status);
      ASSERT_EQ(result.headers.size(), 1u);
      EXPECT_EQ(result.headers.get("Content-Type"), "application/problem+json");
      EXPECT_EQ(result.body_kind, BodyKind::Bytes);
      EXPECT_EQ(result.body, status == 404
                                 ? R"({"title":"Method not found","detail":"API endpoint `/api/nothing` doesn't exist"})"
                                 : R"({"title":"Bad request"})");
    }
  }
}

// The 404 detail names the target's path: without the query string, "/" for
// an empty path, nothing for a target without a path.
TEST(DefaultHandlers, NotFoundPathForms) {
  struct Case {
    std::string target;
    std::string path;
  };
  std::vector<Case> cases = {{"/api/nothing?x=1", "/api/nothing"},
                             {"/api/a#frag", "/api/a"},
                             {"?x=1", "/"},
                             {"", "/"},
                             {"http://host:8080/api/b?y", "/api/b"},
                             {"http://host:8080", "/"},
                             {"host:443", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request request{Method::get(), c.target, {}, {}};
    // Doubled braces in the fmt pattern stand for single ones, so only the {} between the
    // backticks takes the path; for "host:443" the backticks enclose nothing.
    EXPECT_EQ(default_not_found(request, Response::empty(404)).body,
              fmt::format(R"({{"title":"Method not found","detail":"API endpoint `{}` doesn't exist"}})",
                          c.path));
  }
}

TEST(DefaultHandlers, EndpointErrorsKeptUnlessBodiless) {
  Request request{Method::get(), "/api/p/record", {}, {}};
  auto titled = error_response(Error::not_found().title("Record not found"));
  EXPECT_EQ(default_not_found(request, titled).body, R"({"title":"Record not found"})");
  // With neither title nor detail, error_response leaves the body kind None, so the handler treats
  // the endpoint's own 404 like an unknown route.
  auto bare = error_response(Error::not_found());
  EXPECT_EQ(default_not_found(request, bare).body,
            R"({"title":"Method not found","detail":"API endpoint `/api/p/record` doesn't exist"})");
  // Kind decides, not length: this body is empty text but of kind Bytes, so it is kept.
  auto zero_length = Response::bytes(404, "");
  EXPECT_EQ(default_not_found(request, zero_length).body_kind, BodyKind::Bytes);
}

}  // namespace
}  // namespace tarvel_api
