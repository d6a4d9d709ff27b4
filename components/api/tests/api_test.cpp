/*
 * Tests the API layer's routing, its CORS handling and the forms in which an AllowOrigin is read
 * and written. Requests are handed straight to a WebApp: make_app() builds one for an access level
 * and an origin policy, and call() runs one request through it and returns the whole Response for
 * comparison. Several tests are tables of cases, where SCOPED_TRACE names the row that failed. The
 * routes of sample_aggregator() are shared by the routing and CORS tables, so changing one can
 * alter what several tests expect.
 */
#include "tarvel_api/api.h"

#include <gtest/gtest.h>

#include "answer.h"
#include "query_types.h"
#include "support.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/cors.h"
#include "tarvel_api/manager.h"

namespace tarvel_api {
namespace {

using Empty = testing::NoMembers;

using testing::answer;

// A prepared handler whose answer carries its own Vary header.
RequestHandler vary_handler() {
  auto fn = std::make_shared<const RouteFn>(
      [](Request, std::unique_ptr<BodyStream>) -> boost::asio::awaitable<ApiResult<Response>> {
        auto response = Response::bytes(200, "raw");
        // The CORS layer has to add to this value and not overwrite it; the "vary appended" case
        // expects "Accept-Encoding, Origin".
        response.headers.append("Vary", "Accept-Encoding");
        co_return response;
      });
  return RequestHandler{"raw", Method::get(), fn};
}

// Each odd entry serves a row of the routing table: a path with a leading slash, the same path
// registered twice, one path under both GET and POST, a path of two segments, and a builder with
// no endpoints.
ApiAggregator sample_aggregator() {
  ApiBuilder p;
  p.public_scope()
      .endpoint("version", answer("get"))
      .endpoint("/slash", answer("slash"))
      .endpoint("dup", answer("first"))
      .endpoint("dup", answer("second"))
      .endpoint("v1/blocks", answer("blocks"));
  p.public_scope().web_backend().endpoint_mut("version", answer("post")).raw_handler(vary_handler());
  p.private_scope().endpoint("secret", answer("secret"));
  ApiBuilder a;
  a.public_scope().endpoint("x", answer("a"));
  ApiBuilder ab;
  ab.public_scope().endpoint("x", answer("ab"));
  ApiBuilder b;
  b.public_scope().endpoint("/y", answer("b"));
  ApiAggregator aggregator;
  // The prefixes "a" and "a/b" overlap on purpose. The table expects /api/a/x to answer and
  // /api/a/b/x to give 404, so a prefix with a slash in it isn't reached.
  aggregator.extend({{"p", p}, {"b", b}, {"a/b", ab}, {"a", a}, {"empty", ApiBuilder()}});
  return aggregator;
}

// Leaving allow_origin out keeps the default policy of the given access level, which is what
// DefaultPolicies relies on.
WebApp make_app(const ApiAggregator& aggregator, ApiAccess access,
                std::optional<AllowOrigin> allow_origin = std::nullopt) {
  WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
  config.allow_origin = std::move(allow_origin);
  auto factory = make_app_factory(aggregator, access, config);
  EXPECT_TRUE(factory.has_value());
  return (*factory)();
}

// Runs one request to completion on the calling thread. A body is sent as a single chunk, and an
// empty one as no chunks at all.
Response call(const WebApp& app, std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = "") {
  Request request{Method{std::move(method)}, std::move(target), {}, {}};
  for (auto& [name, value] : headers) request.headers.append(name, value);
  std::vector<tarvel_crypto::Bytes> chunks;
  if (!body.empty()) chunks.emplace_back(body.begin(), body.end());
  return testing::run_sync(app.handle(std::move(request), make_memory_body(std::move(chunks))));
}

// The doubled braces are fmt escapes for single ones, and `{}` takes the path. The path is
// expected without its query: /api/nothing?x=1 is reported as /api/nothing.
std::string not_found(std::string_view path) {
  return fmt::format(R"({{"title":"Method not found","detail":"API endpoint `{}` doesn't exist"}})",
                     path);
}

TEST(Routing, Table) {
  auto app = make_app(sample_aggregator(), ApiAccess::Public);
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Besides the plain hits, the rows fix these rules: the first of two equal registrations wins,
  // an unsupported method gives 404 and not 405, a private endpoint looks like a missing one on
  // the public server, and "pp" doesn't match the prefix "p".
  std::vector<Case> cases = {
      {"GET", "/api/p/version", 200, "\"get\""},
      {"POST", "/api/p/version", 200, "\"post\""},
      {"PUT", "/api/p/version", 404, not_found("/api/p/version")},
      {"PROPFIND", "/api/p/version", 404, not_found("/api/p/version")},
      {"GET", "/api/p/slash", 200, "\"slash\""},
      {"GET", "/api/p/dup", 200, "\"first\""},
      {"GET", "/api/p/v1/blocks", 200, "\"blocks\""},
      {"GET", "/api/p/secret", 404, not_found("/api/p/secret")},
      {"GET", "/api/a/x", 200, "\"a\""},
      {"GET", "/api/a/b/x", 404, not_found("/api/a/b/x")},
      {"GET", "/api/b/y", 200, "\"b\""},
      {"GET", "/api/empty/x", 404, not_found("/api/empty/x")},
      {"GET", "/api/nothing?x=1", 404, not_found("/api/nothing")},
      {"GET", "/api/pp/version", 404, not_found("/api/pp/version")},
      {"GET", "/other", 404, not_found("/other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Only POST rows carry the JSON content type. The body "{}" goes with GET rows too, which must
    // answer all the same.
    auto response = call(app, c.method, c.target, c.method == "POST" ? json : decltype(json){}, "{}");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(response.headers.get("Content-Type"), "application/problem+json");
    }
  }
}

TEST(Routing, ScopesAreServedByTheirOwnServerOnly) {
  auto app = make_app(sample_aggregator(), ApiAccess::Private);
  EXPECT_EQ(call(app, "GET", "/api/p/secret").body, "\"secret\"");
  // The separation holds both ways: the private server doesn't offer public endpoints as well.
  EXPECT_EQ(call(app, "GET", "/api/p/version").status, 404);
}

TEST(Routing, LaterBuilderUnderAPrefixReplacesTheWholeSet) {
  auto aggregator = sample_aggregator();
  ApiBuilder replacement;
  // The replacement has a private endpoint only, so a public route that still answered would show
  // that the sets had been merged.
  replacement.private_scope().endpoint("new", answer("new"));
  aggregator.extend({{"p", replacement}});
  auto public_app = make_app(aggregator, ApiAccess::Public);
  auto private_app = make_app(aggregator, ApiAccess::Private);
  // The public route is gone too, although the new builder says nothing about the public scope.
  EXPECT_EQ(call(public_app, "GET", "/api/p/version").status, 404);
  EXPECT_EQ(call(private_app, "GET", "/api/p/secret").status, 404);
  EXPECT_EQ(call(private_app, "GET", "/api/p/new").body, "\"new\"");
}

// Wiring copies the builder's routes into a scope in their order, adding the leading slash to "a",
// and leaves the builder's own list as it was.
TEST(Routing, WireKeepsTheListAndSharesCallables) {
  BackendApiBuilder backend;
  backend.endpoint("a", answer("a")).endpoint_mut("a", answer("b"));
  WebScope scope = backend.wire(WebScope("x"));
  ASSERT_EQ(scope.routes().size(), 2u);
  EXPECT_EQ(scope.routes()[0].path, "/a");
  EXPECT_EQ(scope.routes()[0].method, Method::get());
  EXPECT_EQ(scope.routes()[1].method, Method::post());
  // Equality here shows that the scope refers to the same callable as the builder and hasn't made
  // another.
  EXPECT_EQ(scope.routes()[0].handler, backend.handlers()[0].inner);
  EXPECT_EQ(backend.handlers().size(), 2u);
}

// ---------------------------------------------------------------- CORS

TEST(Cors, LayerTable) {
  auto aggregator = sample_aggregator();
  // The cases below hold pointers to these two apps, so both must stay alive until the loop is
  // done.
  auto listed = make_app(aggregator, ApiAccess::Public, AllowOrigin::whitelist({"http://a.com"}));
  auto any = make_app(aggregator, ApiAccess::Public, AllowOrigin::any());
  const std::string bad_request = R"({"title":"Bad request"})";
  struct Case {
    std::string name;
    const WebApp* app;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::optional<std::string> allow_origin;  // Access-Control-Allow-Origin
    std::optional<std::string> vary;
  };
  // A refused origin gives 400 without CORS headers, while a request that names no origin passes
  // even under a list. The "any" policy answers with the request's own origin instead of "*",
  // hence Vary: Origin. OPTIONS is treated as a preflight, so without its headers it fails.
  std::vector<Case> cases = {
      {"listed origin", &listed, "GET", "/api/p/version", {{"Origin", "http://a.com"}}, 200,
       "http://a.com", "Origin"},
      {"other origin", &listed, "GET", "/api/p/version", {{"Origin", "http://b.com"}}, 400,
       std::nullopt, std::nullopt},
      {"no origin", &listed, "GET", "/api/p/version", {}, 200, std::nullopt, std::nullopt},
      {"any reflects the origin", &any, "GET", "/api/p/version", {{"Origin", "http://z.org"}}, 200,
       "http://z.org", "Origin"},
      {"vary appended", &listed, "GET", "/api/p/raw", {{"Origin", "http://a.com"}}, 200,
       "http://a.com", "Accept-Encoding, Origin"},
      {"plain OPTIONS", &any, "OPTIONS", "/api/p/version", {}, 400, std::nullopt, std::nullopt},
      {"preflight", &listed, "OPTIONS", "/api/p/version",
       {{"Origin", "http://a.com"}, {"Access-Control-Request-Method", "POST"}}, 200,
       "http://a.com", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
      {"preflight of another origin", &listed, "OPTIONS", "/api/p/version",
       {{"Origin", "http://b.com"}, {"Access-Control-Request-Method", "POST"}}, 400, std::nullopt,
       std::nullopt},
      {"preflight of an unknown method", &any, "OPTIONS", "/api/p/version",
       {{"Origin", "http://a.com"}, {"Access-Control-Request-Method", "CONNECT"}}, 400,
       std::nullopt, std::nullopt},
      {"non-ASCII origin", &any, "GET", "/api/p/version", {{"Origin", "http://\xC3\xA4.com"}}, 400,
       std::nullopt, std::nullopt},
      {"replaced 404 loses CORS headers", &listed, "GET", "/api/nothing",
       {{"Origin", "http://a.com"}}, 404, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = call(*c.app, c.method, c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    auto allow = response.headers.get("Access-Control-Allow-Origin");
    // A missing header becomes an empty optional, so the rows can require absence as well as a
    // value.
    EXPECT_EQ(allow ? std::optional<std::string>(*allow) : std::nullopt, c.allow_origin);
    auto vary = response.headers.get("Vary");
    EXPECT_EQ(vary ? std::optional<std::string>(*vary) : std::nullopt, c.vary);
    // Each refusal has the same body, whatever its cause: origin, method or missing preflight
    // headers.
    if (c.status == 400) {
      EXPECT_EQ(response.body, bad_request);
      EXPECT_EQ(response.headers.get("Content-Type"), "application/problem+json");
    }
  }
  // The requested header names come back as they were sent, while the list of methods is fixed and
  // doesn't depend on the one asked for.
  auto preflight = call(listed, "OPTIONS", "/api/p/version",
                        {{"Origin", "http://a.com"},
                         {"Access-Control-Request-Method", "GET"},
                         {"Access-Control-Request-Headers", "x-custom"}});
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"),
            "GET, HEAD, POST, OPTIONS, PUT, PATCH, DELETE");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "x-custom");
  EXPECT_FALSE(preflight.headers.contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(preflight.headers.contains("Access-Control-Max-Age"));
}

// Without a setting the public server admits every origin and the private
// one none; an empty list admits none.
TEST(Cors, DefaultPolicies) {
  auto aggregator = sample_aggregator();
  struct Case {
    std::string name;
    ApiAccess access;
    std::optional<AllowOrigin> setting;
    bool admits_origin;
  };
  std::vector<Case> cases = {
      {"public without setting", ApiAccess::Public, std::nullopt, true},
      {"private without setting", ApiAccess::Private, std::nullopt, false},
      {"public empty list", ApiAccess::Public, AllowOrigin::whitelist({}), false},
      {"private empty list", ApiAccess::Private, AllowOrigin::whitelist({}), false},
      {"private any", ApiAccess::Private, AllowOrigin::any(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app(aggregator, c.access, c.setting);
    // Each server has to be asked for an endpoint of its own scope; the other one would give 404
    // and hide the origin check.
    std::string target = c.access == ApiAccess::Public ? "/api/p/version" : "/api/p/secret";
    EXPECT_EQ(call(app, "GET", target, {{"Origin", "http://a.com"}}).status,
              c.admits_origin ? 200 : 400);
    // The same target without an Origin must pass in every row, which ties the 400 above to the
    // origin alone.
    EXPECT_EQ(call(app, "GET", target).status, 200);
  }
}

TEST(Cors, UnusableOriginsAreRefusedByName) {
  for (std::string origin : {"", "has space", "http://a.com, http://b.com"}) {
    WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
    // The bad origin stands behind a good one, so the message has to name the entry that failed
    // and not just the first.
    config.allow_origin = AllowOrigin::whitelist({"http://a.com", origin});
    // An aggregator without routes is enough, because the origins are checked when the factory is
    // made, before any request.
    auto factory = make_app_factory(ApiAggregator(), ApiAccess::Public, config);
    ASSERT_FALSE(factory.has_value()) << origin;
    EXPECT_EQ(factory.error(), fmt::format("Invalid allowed origin \"{}\": expected a URI, a host "
                                           "name or \"*\"",
                                           origin));
  }
  // A "*" inside a list is accepted as an entry, and so is a bare host name without a scheme.
  for (std::string origin : {"*", "example.com", "http://a.com", "https://a.com:8443"}) {
    WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
    config.allow_origin = AllowOrigin::whitelist({origin});
    EXPECT_TRUE(make_app_factory(ApiAggregator(), ApiAccess::Public, config).has_value()) << origin;
  }
}

TEST(AllowOrigin, CommandLineForm) {
  struct Case {
    std::string text;
    std::optional<AllowOrigin> expected;  // nothing: the error
  };
  std::vector<Case> cases = {
      {" http://a.com ,, http://b.com ", AllowOrigin::whitelist({"http://a.com", "http://b.com"})},
      {",", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {" * ", AllowOrigin::whitelist({"*"})},
      {"*", AllowOrigin::any()},
      {"a,*", AllowOrigin::whitelist({"a", "*"})},
      {"\xC2\xA0http://a.com\xE3\x80\x80", AllowOrigin::whitelist({"http://a.com"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = AllowOrigin::from_str(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_EQ(parsed.error(), "Invalid AllowOrigin::Whitelist value");
    }
  }
}

// A record with one optional field, so that the file form can be tested through the TOML reader as
// a setting would be.
struct OriginSetting {
  std::optional<AllowOrigin> allow_origin;
};
// The unused type_identity argument carries the target type, since overloads can't be told apart
// by their return type. The field table is static and so is built once, on the first call.
tarvel_records::Result<OriginSetting> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<OriginSetting>) {
  static const auto fields =
      tarvel_records::Fields<OriginSetting>("OriginSetting").optional("allow_origin", &OriginSetting::allow_origin);
  return fields.read(node);
}

TEST(AllowOrigin, FileForm) {
  struct Case {
    std::string toml;
    std::optional<AllowOrigin> expected;
  };
  std::vector<Case> cases = {
      {R"(allow_origin = "http://a.com,http://b.com")",
       AllowOrigin::whitelist({"http://a.com,http://b.com"})},
      {R"(allow_origin = " x ")", AllowOrigin::whitelist({" x "})},
      {R"(allow_origin = "*")", AllowOrigin::any()},
      {R"(allow_origin = ["*"])", AllowOrigin::whitelist({"*"})},
      {R"(allow_origin = [])", AllowOrigin::whitelist({})},
      {R"(allow_origin = ["a", "b"])", AllowOrigin::whitelist({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = tarvel_records::from_toml<OriginSetting>(c.toml);
    ASSERT_TRUE(read.has_value()) << read.error().full_message();
    EXPECT_EQ(read->allow_origin, c.expected);
  }
  auto wrong = tarvel_records::from_toml<OriginSetting>("allow_origin = 5");
  ASSERT_FALSE(wrong.has_value());
  // Only the start of the message is compared, so the reader may add more text after it.
  EXPECT_TRUE(wrong.error().full_message().starts_with(
      "invalid type: integer `5`, expected a list of hosts or \"*\""))
      << wrong.error().full_message();
}

TEST(AllowOrigin, FileFormWritten) {
  using Form = AllowOriginFileForm;
  // A list of one is written as a plain string, which reads back as the same list. Empty and
  // longer lists are written as arrays.
  EXPECT_EQ(to_file_form(AllowOrigin::whitelist({"x"})), Form(std::string("x")));
  EXPECT_EQ(to_file_form(AllowOrigin::whitelist({})), Form(std::vector<std::string>{}));
  EXPECT_EQ(to_file_form(AllowOrigin::any()), Form(std::string("*")));
  EXPECT_EQ(to_file_form(AllowOrigin::whitelist({"a", "b"})), Form(std::vector<std::string>{"a", "b"}));
  // A list of only "*" stays a list when read back.
  EXPECT_EQ(to_file_form(AllowOrigin::whitelist({"*"})), Form(std::vector<std::string>{"*"}));
}

}  // namespace
}  // namespace tarvel_api
