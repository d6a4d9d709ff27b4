/*
 * Checks the web backend without a server: how values become JSON answers, which content types
 * count as JSON, and how queries are read from URLs and bodies. Request tests build a `Request`
 * with `get` or `post`, pair it with a body stream held in memory, and mostly pass both to
 * `serve`, which runs `serve_request` to its end and reports the outcome with the number of
 * handler calls. A refused request can thus be shown never to have reached its handler. Compressed
 * bodies are made on the spot by `zlib_compress` and `brotli_compress` and cut up by `split`.
 * `CountingBody` wraps a stream to measure how far a read went before a limit stopped it.
 */
#include "tarvel_api/backends/web.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "query_types.h"
#include "support.h"

namespace tarvel_api {
namespace {

using tarvel_crypto::Bytes;
using tarvel_proto::CivilDate;
using tarvel_proto::DateTime;

// The length comes from the view, so a literal passed here ends at its first zero byte.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------- responses

struct Payload {
  std::string text;
};
// Found by nlohmann through argument-dependent lookup, so it has to stay in the namespace of
// `Payload`. The ordered JSON type keeps insertion order, which lets the tests compare whole texts
// with "text" before "n".
void to_json(nlohmann::ordered_json& json, const Payload& payload) {
  json = nlohmann::ordered_json{{"text", payload.text}, {"n", 1}};
}

// A reply that writes its own JSON text.
struct OwnText {
  // The text reaches the body exactly as returned, yet the answer still carries the JSON content
  // type.
  std::string json_text() const { return "[1,2]"; }
};

TEST(JsonResponse, CurrentEndpointValues) {
  // A handler with nothing to say answers with `std::monostate`, which is written as the JSON text
  // null, not as an empty body.
  auto unit = json_response(std::nullopt, std::monostate{});
  EXPECT_EQ(unit.status, 200);
  // An ASSERT and not an EXPECT: the next line indexes the first field, which must exist.
  ASSERT_EQ(unit.headers.size(), 1u);
  EXPECT_EQ(unit.headers.fields()[0], (Headers::Field{"content-type", "application/json"}));
  EXPECT_EQ(unit.body_kind, BodyKind::Bytes);
  EXPECT_EQ(unit.body, "null");

  EXPECT_EQ(json_response(std::nullopt, std::uint64_t{42}).body, "42");
  EXPECT_EQ(json_response(std::nullopt, std::optional<int>()).body, "null");
  // Bytes are written as an array of numbers, not as a string; 0 and 255 are the ends of the
  // range.
  EXPECT_EQ(json_response(std::nullopt, Bytes{0, 7, 255}).body, "[0,7,255]");
  EXPECT_EQ(json_response(std::nullopt, std::vector<Payload>{{"a b"}}).body,
            R"([{"text":"a b","n":1}])");
  const auto own = json_response(std::nullopt, OwnText{});
  EXPECT_EQ(own.body, "[1,2]");
  EXPECT_EQ(own.headers.fields()[0], (Headers::Field{"content-type", "application/json"}));
}

TEST(JsonResponse, WarningsTable) {
  // The prefix holds the opening quote of the warning text, and each case below supplies the rest
  // with the closing quote.
  const std::string prefix =
      "299 - \"Deprecated API: This endpoint is deprecated, see the service documentation to find "
      "an alternative. ";
  const auto march_first = DateTime::from_civil(CivilDate{2021, 3, 1});
  struct Case {
    std::string name;
    EndpointDeprecation mark;
    std::string warning;
  };
  std::vector<Case> cases;
  // Builds one case; `until` and `info` stay separate optionals because a missing text and an
  // empty one give different warnings.
  auto add = [&](std::string name, std::optional<DateTime> until,
                 std::optional<std::string> info, std::string warning) {
    EndpointDeprecation mark;
    mark.maintained_until = until;
    mark.additional_info = std::move(info);
    cases.push_back(Case{std::move(name), std::move(mark), std::move(warning)});
  };
  add("no date, no text", std::nullopt, std::nullopt,
      prefix + "Currently there is no specific date for disabling this endpoint.\"");
  // The header's date format ends at whole seconds, so 500000000 nanoseconds leave no trace in
  // 00:00:00.
  add("half a second dropped", DateTime::from_civil(CivilDate{2021, 3, 1}, 0, 0, 0, 500000000),
      std::nullopt,
      prefix + "The old API is maintained until Mon, 01 Mar 2021 00:00:00 GMT.\"");
  // The fraction is cut, not rounded: rounding 23:59:59.999999999 up would carry over into Sat, 01
  // Jan 2000.
  add("time of day",
      DateTime::from_civil(CivilDate{1999, 12, 31}, 23, 59, 59, 999999999),
      std::nullopt, prefix + "The old API is maintained until Fri, 31 Dec 1999 23:59:59 GMT.\"");
  // Noon on the day before the epoch is a negative time, which must still give the right day,
  // weekday and hour.
  add("before the epoch", DateTime::from_civil(CivilDate{1969, 12, 31}, 12), std::nullopt,
      prefix + "The old API is maintained until Wed, 31 Dec 1969 12:00:00 GMT.\"");
  // The year is padded to four digits, and the weekday has to hold this far back too.
  add("year zero", DateTime::from_civil(CivilDate{0, 1, 1}), std::nullopt,
      prefix + "The old API is maintained until Sat, 01 Jan 0000 00:00:00 GMT.\"");
  // An empty text is still a text: the "Additional information" part appears with nothing between
  // the colon's space and the full stop.
  add("empty text", std::nullopt, "",
      prefix + "Currently there is no specific date for disabling this endpoint. Additional "
               "information: .\"");
  // The closing full stop is added whatever the text ends with, so "Use v2." comes out with two.
  add("text ending in a full stop", std::nullopt, "Use v2.",
      prefix + "Currently there is no specific date for disabling this endpoint. Additional "
               "information: Use v2..\"");
  // The text goes into the quoted part without escaping, and its UTF-8 bytes are accepted as a
  // header value.
  add("quote, backslash and Cyrillic unchanged", march_first, "a \"b\" \\ Привет",
      prefix + "The old API is maintained until Mon, 01 Mar 2021 00:00:00 GMT. Additional "
               "information: a \"b\" \\ Привет.\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = json_response(c.mark, std::monostate{});
    EXPECT_EQ(response.status, 200);
    // The order matters below: the warning is field 0 and the content type field 1.
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers.fields()[0], (Headers::Field{"warning", c.warning}));
    EXPECT_EQ(response.headers.fields()[1], (Headers::Field{"content-type", "application/json"}));
    EXPECT_EQ(response.body, "null");
  }
  // Two sub-second parts of one second give one header value.
  auto a = json_response(
      EndpointDeprecation{DateTime::from_civil(CivilDate{2021, 3, 1}, 0, 0, 0, 1), {}}, 1);
  auto b = json_response(
      EndpointDeprecation{DateTime::from_civil(CivilDate{2021, 3, 1}, 0, 0, 0, 999999999), {}}, 1);
  // 1 and 999999999 nanoseconds past the same second both print as 00:00:00, so all the headers
  // are equal.
  EXPECT_EQ(a.headers, b.headers);
}

TEST(JsonResponse, InvalidWarningValueGives500) {
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  // The explicit length 5 keeps the zero byte and the "x" after it; built from the bare literal,
  // the string would end at "nul" and be a valid value. A line feed, a zero byte and DEL each make
  // the whole answer a 500.
  for (const std::string& info : std::vector<std::string>{"line\nfeed", std::string("nul\0x", 5), "del\x7f"}) {
    auto response = json_response(EndpointDeprecation{std::nullopt, info}, 1);
    EXPECT_EQ(response.status, 500);
    // Just the content type is left: the error answer is plain text and carries no warning.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, "failed to parse header value");
  }
  // A tab is the one control character a header value may hold, so this answer succeeds and adds
  // nothing to the error log counted next.
  EXPECT_EQ(json_response(EndpointDeprecation{std::nullopt, "tab\tok"}, 1).status, 200);
  auto errors = capture.texts("error");
  // One error line for each of the three refused texts.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0].starts_with("Internal Server Error: ")) << errors[0];
}

// The endpoint is marked deprecated, but its value can't be written as JSON. The single header
// checked below shows that the warning isn't carried over to the 500.
TEST(JsonResponse, UnwritableValueGives500WithoutWarning) {
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  auto response =
      json_response(EndpointDeprecation{}, Payload{std::string("bad \xff byte")});
  EXPECT_EQ(response.status, 500);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  // The byte 0xFF can't occur in UTF-8, and it follows the four characters "bad ", hence index 4.
  // The serializer's own message becomes the body.
  EXPECT_EQ(response.body,
            "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF");
  auto errors = capture.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Internal Server Error: ")) << errors[0];
}

TEST(Warning, CreateWarningHeader) {
  // The inner quotes stay bare, so the result has quotes within quotes; the header is plain
  // concatenation around the text.
  EXPECT_EQ(create_warning_header("x \"y\""), "299 - \"x \"y\"\"");
}

// ---------------------------------------------------------------- content types

TEST(Form, JsonContentTypes) {
  // Accepted are the subtype json and any +json suffix shown here, in either letter case, with
  // well-formed parameters that may be quoted.
  for (std::string_view type : {"application/json", "application/json; charset=utf-8",
                                "text/json", "application/problem+json", "Application/JSON",
                                "application/json;charset=\"utf-8\""}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  // Each of these comes close to a JSON type: no slash, no subtype, a parameter without a value,
  // json as a mere beginning of the subtype, and json before the plus instead of after it.
  for (std::string_view type : {"text/plain", "json", "application/", "application/json; x",
                                "application/jsonx", "application/json+xml", ""}) {
    EXPECT_FALSE(is_json_content_type(type)) << type;
  }
  // A missing header counts as not JSON, the same as an empty one.
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// ---------------------------------------------------------------- requests

// Query types, read through their member tables.
using testing::NoMembers;
using testing::TextA;

// Has one required and one defaulted member, so the number and boolean readers can be tested along
// with a missing member.
struct Numbers {
  std::uint32_t n = 0;
  bool flag = false;
};
// The `std::type_identity` argument carries no data; it lets overloads for different result types
// coexist, since a return type alone can't select one.
tarvel_records::Result<Numbers> read_value(const tarvel_records::Node& node,
                                           std::type_identity<Numbers>) {
  // The member table is static, so it is built on the first call and reused. A query without
  // "flag" keeps the default false, while one without "n" is an error.
  static const auto fields = tarvel_records::Fields<Numbers>("Numbers")
                                 .required("n", &Numbers::n)
                                 .defaulted("flag", &Numbers::flag);
  return fields.read(node);
}

// Runs one request through `serve_request` with a handler that records its
// calls and echoes the query.
struct Served {
  // Holds either the response or the error that `serve_request` returned.
  ApiResult<Response> outcome;
  // How often the handler ran; 0 shows that the request was refused before it.
  int calls = 0;
};

template <typename Q>
Served serve(EndpointMutability mutability, Request request, std::unique_ptr<BodyStream> body) {
  // The counter is on the heap and shared, so the count is right even if the handler object is
  // copied on its way to the call.
  auto calls = std::make_shared<int>(0);
  Handler<Q, std::string> handler = [calls](Q query) -> boost::asio::awaitable<ApiResult<std::string>> {
    ++*calls;
    // The branch is picked at compile time, because `query.a` and `query.n` exist only in their
    // own types. A new query type falls through to the last branch and echoes nothing of its
    // content.
    if constexpr (std::is_same_v<Q, TextA>) {
      co_return query.a;
    } else if constexpr (std::is_same_v<Q, Numbers>) {
      co_return fmt::format("{} {}", query.n, query.flag);
    } else {
      co_return "ok";
    }
  };
  // `run_sync` returns once the coroutine has ended, so the local `handler` outlives every use of
  // it, and the counter can be read right after.
  auto outcome = testing::run_sync(serve_request<Q, std::string>(
      std::move(request), std::move(body), handler, std::nullopt, mutability));
  return {std::move(outcome), *calls};
}

// The target goes in raw, with its query string still percent-encoded, and the settings keep their
// defaults.
Request get(std::string target) { return Request{Method::get(), std::move(target), {}, {}}; }

// The target carries a query string of its own, while the body is what these tests expect to be
// read.
Request post(std::optional<std::string> content_type, std::size_t limit = 32768) {
  Request request{Method::post(), "/api/p/e?ignored=1", {}, {}};
  // Without a content type the header is left out altogether, which is a different case from an
  // empty value.
  if (content_type) request.headers.append("Content-Type", *content_type);
  request.settings.json_payload_size = limit;
  return request;
}


TEST(ReadQuery, MemberlessGetTable) {
  struct Case {
    std::string target;
    bool ok;
  };
  // Empty pieces between ampersands are skipped, so "?&&" equals no query. "x" without a value and
  // "=" with an empty name each count as a member, which a type without members refuses.
  std::vector<Case> cases = {{"/api/v", true},   {"/api/v?", true},     {"/api/v?&&", true},
                             {"/api/v?x", false}, {"/api/v?x=1", false}, {"/api/v?=", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // This body fails as soon as it is read, so the successful cases prove that a GET leaves its
    // body alone.
    auto served = serve<NoMembers>(EndpointMutability::Immutable, get(c.target),
                                   make_failing_body({}, "must not be read"));
    EXPECT_EQ(served.outcome.has_value(), c.ok);
    EXPECT_EQ(served.calls, c.ok ? 1 : 0);
    if (!c.ok) {
      const Error& error = served.outcome.error();
      EXPECT_EQ(error.http_code, 400);
      EXPECT_EQ(error.body.title, "Query parse error");
      // The fixed prefix alone is compared; the rest of the reader's message is left open.
      EXPECT_TRUE(error.body.detail.starts_with("Query deserialize error: ")) << error.body.detail;
      EXPECT_TRUE(error.body.source.empty());
    }
  }
}

struct GetCase {
  std::string target;
  std::optional<std::string> echoed;  // what the handler saw
  std::string detail;                 // when it failed
};

// Serves each GET case with query type `Q`: a success shows what the handler
// saw, a failure is the 400 "Query parse error" and the handler is not called.
template <typename Q>
void check_get_cases(const std::vector<GetCase>& cases) {
  // A fatal assertion in this loop ends this helper, not the test that called it, so a test with
  // two tables still runs the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto served = serve<Q>(EndpointMutability::Immutable, get(c.target), make_memory_body({}));
    if (c.echoed) {
      ASSERT_TRUE(served.outcome.has_value()) << served.outcome.error().debug_string();
      EXPECT_EQ(served.outcome->body, *c.echoed);
    } else {
      EXPECT_EQ(served.calls, 0);
      // Compares the whole error, so an unexpected source or another status fails as well as a
      // wrong detail.
      EXPECT_EQ(served.outcome.error(),
                Error::bad_request().title("Query parse error").detail(c.detail));
    }
  }
}

// GET endpoints read their query through the record reader; the detail is
// the reader's message after the fixed prefix.
TEST(ReadQuery, GetTable) {
  using Case = GetCase;
  // A plus becomes a space and %21 an exclamation mark, so "x+y%21" arrives as "x y!". Only the
  // first equals sign splits name from value. A broken escape such as %zz is kept literally, and
  // unknown members like "other" are ignored.
  std::vector<Case> cases = {
      {"/api/p?a=x+y%21&other=3", "\"x y!\"", ""},
      {"/api/p?a=b=c", "\"b=c\"", ""},
      {"/api/p?a=%D0%9F%zz", "\"П%zz\"", ""},
      {"/api/p?b=1", std::nullopt, "Query deserialize error: missing field `a`"},
      {"/api/p?a=1&a=2", std::nullopt, "Query deserialize error: duplicate field `a`"},
  };
  check_get_cases<TextA>(cases);
  // 4294967295 is 2^32 - 1, the largest value of the 32-bit member, and one more is refused as too
  // large. A minus sign counts as an invalid digit, and the flag takes the words true and false
  // but not 1.
  std::vector<Case> numbers = {
      {"/api/p?n=7&flag=true", "\"7 true\"", ""},
      {"/api/p?n=4294967295", "\"4294967295 false\"", ""},
      {"/api/p?n=", std::nullopt, "Query deserialize error: cannot parse integer from empty string"},
      {"/api/p?n=1x", std::nullopt, "Query deserialize error: invalid digit found in string"},
      {"/api/p?n=-1", std::nullopt, "Query deserialize error: invalid digit found in string"},
      {"/api/p?n=4294967296", std::nullopt,
       "Query deserialize error: number too large to fit in target type"},
      {"/api/p?n=1&flag=1", std::nullopt,
       "Query deserialize error: provided string was not `true` or `false`"},
  };
  check_get_cases<Numbers>(numbers);
}

TEST(ReadQuery, PostTable) {
  const std::string title = "JSON body parse error";
  // The JSON around the value takes 8 bytes, 6 before it and 2 after, so 32760 letters make a body
  // of exactly 32768 bytes.
  std::string exact = R"({"a":")" + std::string(32768 - 8, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 32768u);
  // The same frame with 32761 letters: 32769 bytes, one past the limit that `post` sets.
  std::string over = R"({"a":")" + std::string(32769 - 8, 'x') + R"("})";
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::vector<std::string> chunks;
    std::optional<std::string> detail;  // nothing: success
  };
  // The three content type cases carry a valid JSON body, so the header alone gets them refused.
  // In "many chunks" an empty chunk sits in the middle; it must not be taken for the end of the
  // body.
  std::vector<Case> cases = {
      {"text/plain", "text/plain", {R"({"a":"x"})"}, "Content type error"},
      {"no content type", std::nullopt, {R"({"a":"x"})"}, "Content type error"},
      {"unreadable content type", "application json", {R"({"a":"x"})"}, "Content type error"},
      {"json with charset", "application/json; charset=utf-8", {R"({"a":"x"})"}, std::nullopt},
      {"text/json", "text/json", {R"({"a":"x"})"}, std::nullopt},
      {"problem+json", "application/problem+json", {R"({"a":"x"})"}, std::nullopt},
      {"exactly the limit", "application/json", {exact}, std::nullopt},
      {"one byte over", "application/json", {over}, "Json payload size is bigger than allowed"},
      {"many chunks", "application/json", {"{\"a\"", ":", "", "\"x\"}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> chunks;
    for (const auto& chunk : c.chunks) chunks.push_back(bytes_of(chunk));
    auto served = serve<TextA>(EndpointMutability::Mutable, post(c.content_type),
                               make_memory_body(std::move(chunks)));
    if (!c.detail) {
      ASSERT_TRUE(served.outcome.has_value()) << served.outcome.error().debug_string();
      EXPECT_EQ(served.outcome->status, 200);
      EXPECT_EQ(served.calls, 1);
      continue;
    }
    ASSERT_FALSE(served.outcome.has_value());
    // The handler must not run on a body that was refused.
    EXPECT_EQ(served.calls, 0);
    EXPECT_EQ(served.outcome.error(), Error::bad_request().title(title).detail(*c.detail));
  }
}

// No bytes at all pass the type and size checks and fail later, in the JSON parser, so the detail
// has the parser's prefix and not that of a payload error.
TEST(ReadQuery, PostEmptyBodyIsADeserializeError) {
  auto served = serve<TextA>(EndpointMutability::Mutable, post("application/json"),
                             make_memory_body({}));
  ASSERT_FALSE(served.outcome.has_value());
  EXPECT_TRUE(served.outcome.error().body.detail.starts_with("Json deserialize error: "));
  EXPECT_EQ(served.outcome.error().body.title, "JSON body parse error");
}

TEST(ReadQuery, DeclaredLengthOverLimitReadsNothing) {
  auto request = post("application/json");
  // 40000 is over the 32768 of `post`, so the header alone is enough to refuse the request.
  request.headers.append("Content-Length", "40000");
  // Had the body been touched, the detail would report its stream failure instead of the size.
  auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                             make_failing_body({}, "the body was read"));
  EXPECT_EQ(served.outcome.error(), Error::bad_request()
                                        .title("JSON body parse error")
                                        .detail("Json payload size is bigger than allowed"));
  // A wrong content type is refused before the length is looked at.
  auto typed = post("text/plain");
  typed.headers.append("Content-Length", "40000");
  EXPECT_EQ(serve<TextA>(EndpointMutability::Mutable, std::move(typed), make_memory_body({}))
                .outcome.error()
                .body.detail,
            "Content type error");
}

// The stream gives one chunk and then fails. The failure wins over the incomplete JSON read so
// far, and its text is passed on after the prefix.
TEST(ReadQuery, StreamFailure) {
  auto served = serve<TextA>(EndpointMutability::Mutable, post("application/json"),
                             make_failing_body({bytes_of("{")}, "connection reset"));
  EXPECT_EQ(served.outcome.error().body.detail,
            "Error that occur during reading payload: connection reset");
}

// The whole-body read that raw handlers use: 262144 bytes unless the caller
// sets a limit; exactly the limit passes.
TEST(BodyStream, ReadAllLimit) {
  auto chunks_of = [](std::size_t total) {
    std::vector<Bytes> chunks;
    // 262144 bytes give four full chunks and 262145 a fifth of one byte, so the limit is crossed
    // by the smallest possible step. A total of 0 gives no chunks.
    for (std::size_t left = total; left > 0;) {
      std::size_t n = std::min<std::size_t>(left, 65536);
      chunks.emplace_back(n, 'x');
      left -= n;
    }
    return chunks;
  };
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::size_t> limit;
    bool ok;
  };
  // Each limit is tried at its exact size and one byte over; an empty body passes even under a
  // limit of 0.
  std::vector<Case> cases = {{"default limit exactly", 262144, std::nullopt, true},
                             {"default limit plus one", 262145, std::nullopt, false},
                             {"own limit exactly", 10, 10, true},
                             {"own limit plus one", 11, 10, false},
                             {"empty body", 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = make_memory_body(chunks_of(c.size));
    // Two separate calls, because the default limit applies only when no argument is given.
    auto read = c.limit ? testing::run_sync(body->read_all(*c.limit))
                        : testing::run_sync(body->read_all());
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->size(), c.size);
    } else {
      EXPECT_EQ(read.error().kind, BodyStream::ReadError::Kind::TooLarge);
    }
  }
  auto failing = make_failing_body({bytes_of("ab")}, "reset");
  auto read = testing::run_sync(failing->read_all());
  ASSERT_FALSE(read.has_value());
  // A broken stream has its own kind, so a caller can tell it from a body that is too large; the
  // bytes read before the failure are not returned.
  EXPECT_EQ(read.error().kind, BodyStream::ReadError::Kind::Stream);
  EXPECT_EQ(read.error().text, "reset");
}

// ---------------------------------------------------------------- compression

Bytes zlib_compress(std::string_view text, bool gzip, int level = 9) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. Level 0
  // stores the data without compressing it, which a later test needs.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // The bound depends on the settings just made, so it is asked for after the init. With that much
  // room a single `deflate` call can finish the stream.
  Bytes out(deflateBound(&stream, text.size()) + 64);
  // zlib's input pointer may be declared non-const; the input is only read, so the cast does no
  // harm to the view.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // Anything but Z_STREAM_END would mean an unfinished stream, and the tests would then decode a
  // truncated body.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes brotli_compress(std::string_view text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()));
  // In and out: the room available before the call, the compressed size after it.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Splits `bytes` into chunks of `size` bytes.
std::vector<Bytes> split(const Bytes& bytes, std::size_t size) {
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < bytes.size(); i += size) {
    // The last chunk may be shorter: 10 bytes in chunks of 4 give 4, 4 and 2. Empty input gives no
    // chunks.
    chunks.emplace_back(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + size));
  }
  return chunks;
}

TEST(ReadQuery, CompressedBodies) {
  const std::string json = R"({"a":"compressed"})";
  struct Case {
    std::string encoding;
    Bytes body;
  };
  // Encoding names match in any letter case. "deflate" here means the zlib wrapper, not a bare
  // deflate stream.
  std::vector<Case> cases = {{"gzip", zlib_compress(json, true)},
                             {"GZip", zlib_compress(json, true)},
                             {"deflate", zlib_compress(json, false)},
                             {"DEFLATE", zlib_compress(json, false)},
                             {"br", brotli_compress(json)},
                             {"Br", brotli_compress(json)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    // Chunks of one byte split headers, data and trailers at every position, so the decoder has to
    // keep its state between reads; with 4096 the whole body comes at once.
    for (std::size_t chunk_size : {std::size_t{1}, std::size_t{4096}}) {
      auto request = post("application/json");
      request.headers.append("Content-Encoding", c.encoding);
      auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                                 make_memory_body(split(c.body, chunk_size)));
      ASSERT_TRUE(served.outcome.has_value()) << served.outcome.error().debug_string();
      EXPECT_EQ(served.outcome->body, "\"compressed\"");
    }
  }
  // An unknown encoding leaves the body as it is.
  auto request = post("application/json");
  // The body is sent uncompressed, so success shows that it was passed through undecoded.
  request.headers.append("Content-Encoding", "identity");
  auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                             make_memory_body({bytes_of(json)}));
  EXPECT_TRUE(served.outcome.has_value());
}

// A body stream that counts how much it handed out.
class CountingBody final : public BodyStream {
 public:
  // Keeps a reference to the caller's counter, which must outlive this stream; it is then still
  // readable after the stream is gone.
  CountingBody(std::unique_ptr<BodyStream> inner, std::size_t& delivered)
      : inner_(std::move(inner)), delivered_(delivered) {}
  boost::asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    auto chunk = co_await inner_->next();
    // The outer check is for failure and the inner one for the end of the body. Neither adds to
    // the count, and both are passed on unchanged.
    if (chunk && chunk->has_value()) delivered_ += (*chunk)->size();
    co_return chunk;
  }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::size_t& delivered_;
};

TEST(ReadQuery, DecompressedSizeCountsAgainstTheLimit) {
  // 64 MiB of zeros compress to about 64 KiB; the read must stop at the
  // limit, long before the whole body has been inflated.
  const std::size_t huge = 64u << 20;
  std::string json = R"({"a":")" + std::string(huge, '0') + R"("})";
  Bytes compressed = zlib_compress(json, true);
  // Frees the 64 MiB text before the read; `clear` alone would keep the memory.
  json.clear();
  json.shrink_to_fit();
  std::size_t delivered = 0;
  // The counter goes around the decoder, so it measures decoded bytes, those that the limit is
  // about.
  auto decoded = decoding_body(make_memory_body(split(compressed, 1024)), "gzip");
  CountingBody counting(std::move(decoded), delivered);
  auto result = testing::run_sync(counting.read_all(32768));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, BodyStream::ReadError::Kind::TooLarge);
  // The read may overshoot by the chunk that crossed the limit, and 16384 is the most allowed for
  // it. Inflating everything would deliver over 67 million bytes.
  EXPECT_LE(delivered, 32768u + 16384u);

  // The same body again through the whole request path, where the read error has to become the
  // size message.
  auto request = post("application/json");
  request.headers.append("Content-Encoding", "gzip");
  auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                             make_memory_body(split(compressed, 1024)));
  EXPECT_EQ(served.outcome.error().body.detail, "Json payload size is bigger than allowed");
}

// A compressed body that never ends: its header, then empty stored blocks
// (each decoding to nothing), in chunks of 4 KiB.
class EmptyBlocksBody final : public BodyStream {
 public:
  // The header goes out once, at the front of the first chunk.
  explicit EmptyBlocksBody(Bytes header) : header_(std::move(header)) {}
  boost::asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    // `std::exchange` empties the member, so later chunks hold blocks alone.
    Bytes chunk = std::exchange(header_, {});
    static constexpr std::uint8_t EMPTY_BLOCK[] = {0x00, 0x00, 0x00, 0xff, 0xff};
    // Adds only whole 5-byte blocks, so no chunk passes 4096 bytes: a 10-byte header leaves room
    // for 817 blocks, 4095 bytes in all.
    while (chunk.size() + sizeof EMPTY_BLOCK <= 4096) {
      chunk.insert(chunk.end(), std::begin(EMPTY_BLOCK), std::end(EMPTY_BLOCK));
    }
    // Never returns the empty optional that marks the end, so a reader without a bound on raw
    // bytes would run for ever.
    co_return std::optional(std::move(chunk));
  }

 private:
  Bytes header_;
};

// Raw bytes count against a limit too: a body of blocks that decode to
// nothing is refused after a bounded read, while an honest body that grew in
// compression (stored, not deflated) still passes at the decoded limit.
TEST(ReadQuery, RawSizeOfCompressedBodiesIsBounded) {
  // The requests take their limit from the default argument of `post`, so this constant has to
  // equal it for the size case and the bounds below to fit.
  const std::size_t limit = DEFAULT_JSON_PAYLOAD_SIZE;
  const Bytes gzip_header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  const Bytes zlib_header = {0x78, 0x01};
  const std::string at_limit = R"({"a":")" + std::string(limit - 8, 'x') + R"("})";
  struct Case {
    std::string name;
    std::string encoding;
    // A function and not a finished stream: a body can be read once and can't be copied into the
    // case list.
    std::function<std::unique_ptr<BodyStream>()> body;
    std::optional<std::string> refused;
  };
  std::vector<Case> cases = {
      {"gzip of empty blocks", "gzip", [&] { return std::make_unique<EmptyBlocksBody>(gzip_header); },
       "Json payload size is bigger than allowed"},
      {"deflate of empty blocks", "deflate",
       [&] { return std::make_unique<EmptyBlocksBody>(zlib_header); },
       "Json payload size is bigger than allowed"},
      {"stored gzip at the limit", "gzip",
       [&] { return make_memory_body(split(zlib_compress(at_limit, true, 0), 4096)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t delivered = 0;
    auto request = post("application/json");
    request.headers.append("Content-Encoding", c.encoding);
    // Here the counter sits beneath the decoder and sees raw bytes, unlike in the test with 64 MiB
    // of zeros.
    auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                               std::make_unique<CountingBody>(c.body(), delivered));
    if (c.refused) {
      ASSERT_FALSE(served.outcome.has_value());
      EXPECT_EQ(served.outcome.error().body.detail, *c.refused);
      // Read no further than the raw limit and the chunk that crossed it.
      EXPECT_LE(delivered, internal::raw_body_limit(limit) + 4096);
    } else {
      ASSERT_TRUE(served.outcome.has_value()) << served.outcome.error().debug_string();
      // Stored data plus the gzip wrapper is larger than the text, so more than `limit` raw bytes
      // were read although the decoded size is exactly the limit.
      EXPECT_GT(delivered, limit);
    }
  }
}

TEST(ReadQuery, CorruptCompressedBodies) {
  Bytes truncated = zlib_compress(R"({"a":"x"})", true);
  // A gzip stream ends with an 8-byte trailer, so cutting 6 bytes leaves the data whole and its
  // check incomplete. The read must fail even though the JSON could already be parsed.
  truncated.resize(truncated.size() - 6);
  Bytes trailing = zlib_compress(R"({"a":"x"})", false);
  // One byte after the end of a complete zlib stream is an error too, not something to ignore.
  trailing.push_back(1);
  struct Case {
    std::string encoding;
    Bytes body;
  };
  std::vector<Case> cases = {{"gzip", bytes_of("not gzip at all")},
                             {"gzip", truncated},
                             {"deflate", bytes_of("\x78\x9c garbage")},
                             {"deflate", trailing},
                             {"br", bytes_of("\xff\xff\xff\xff")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto request = post("application/json");
    request.headers.append("Content-Encoding", c.encoding);
    auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                               make_memory_body({c.body}));
    ASSERT_FALSE(served.outcome.has_value());
    // A decoding failure is reported like a broken stream, not as a JSON error; the decoder's own
    // wording after the prefix is left open.
    EXPECT_TRUE(served.outcome.error().body.detail.starts_with(
        "Error that occur during reading payload: "))
        << served.outcome.error().body.detail;
  }
}

TEST(ReadQuery, GzipMembersConcatenate) {
  // Neither half is valid JSON by itself, so the request succeeds only if decoding goes on into
  // the second gzip member and joins the two outputs.
  Bytes body = zlib_compress(R"({"a":)", true);
  Bytes second = zlib_compress(R"("two"})", true);
  body.insert(body.end(), second.begin(), second.end());
  auto request = post("application/json");
  request.headers.append("Content-Encoding", "gzip");
  auto served = serve<TextA>(EndpointMutability::Mutable, std::move(request),
                             make_memory_body({body}));
  ASSERT_TRUE(served.outcome.has_value());
  EXPECT_EQ(served.outcome->body, "\"two\"");
}

TEST(ReadQuery, ReadersLogTheirFailuresAtDebug) {
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  // The outcomes are dropped on purpose; these two calls are made for their log lines alone, one
  // for each reader.
  serve<NoMembers>(EndpointMutability::Immutable, get("/api/v?x=1"), make_memory_body({}));
  serve<TextA>(EndpointMutability::Mutable, post("text/plain"), make_memory_body({}));
  // Compared as a whole list, so the order and the absence of further debug lines count. Both
  // paths come without the query string, quoted for the URL reader and bare for the body reader.
  EXPECT_EQ(capture.texts("debug"),
            (std::vector<std::string>{
                "Failed during Query extractor deserialization. Request path: \"/api/v\"",
                "Failed to deserialize Json from payload. Request path: /api/p/e"}));
}

TEST(ServeRequest, HandlerErrorPassesUnchanged) {
  // Returns an error as a value, the way a handler refuses a request; the comparison below shows
  // that its status and title are not rewritten.
  Handler<NoMembers, int> failing =
      [](NoMembers) -> boost::asio::awaitable<ApiResult<int>> {
    co_return std::unexpected(Error::not_found().title("Missing"));
  };
  auto outcome = testing::run_sync(serve_request<NoMembers, int>(
      get("/api/v"), make_memory_body({}), failing, std::nullopt, EndpointMutability::Immutable));
  EXPECT_EQ(outcome.error(), Error::not_found().title("Missing"));
}

TEST(ServeRequest, DeprecatedEndpointAnswersWithWarning) {
  Handler<NoMembers, int> handler = [](NoMembers) -> boost::asio::awaitable<ApiResult<int>> {
    co_return 7;
  };
  // An `EndpointDeprecation` with neither date nor text still marks the endpoint, unlike the
  // `std::nullopt` that `serve` passes. The handler's own value stays the body.
  auto outcome = testing::run_sync(serve_request<NoMembers, int>(
      get("/api/v"), make_memory_body({}), handler, EndpointDeprecation{},
      EndpointMutability::Immutable));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->headers.contains("warning"));
  EXPECT_EQ(outcome->body, "7");
}

}  // namespace
}  // namespace tarvel_api
