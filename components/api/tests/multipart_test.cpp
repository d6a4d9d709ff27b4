/*
 * Tests multipart/form-data reading at three levels: MultipartParser on raw bytes,
 * multipart_boundary on a Content-Type value, and MultipartReader on an asynchronous body stream.
 * The parser is driven by polling: each poll gives one event, NeedMore asks for another feed, and
 * finish says that no input is left. The helper parse runs that loop and folds the events into an
 * Outcome, so the same body can be cut in different places and must give the same Outcome each
 * time. read_parts does the like for the reader, which pulls its input from the stream itself.
 */
#include "tarvel_api/multipart.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_testing/async.h"

namespace tarvel_api {
namespace {

using Kind = MultipartParser::Event::Kind;

// What a parser makes of a body: the parts that ended, the data of a part
// still open when reading stopped, and how reading stopped.
struct Outcome {
  std::vector<std::string> parts;
  // Set when reading stopped inside a part. It holds the data given out so far, so an empty string
  // means a part that opened without data, and no value means none was open.
  std::optional<std::string> open_part;
  bool ended = false;
  std::optional<std::string> error;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "parts [";
  for (const auto& p : o.parts) out << '"' << p << "\" ";
  out << "] open " << (o.open_part ? '"' + *o.open_part + '"' : "none") << " ended " << o.ended << " error "
      << o.error.value_or("none");
  return out;
}

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds `body` in pieces cut at `cuts` (ascending offsets) and collects the
// events, checking the parser's own memory after each one.
Outcome parse(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts = {}) {
  MultipartParser parser(boundary);
  Outcome out;
  std::optional<std::string> current;
  std::size_t from = 0;
  std::size_t next_cut = 0;
  while (true) {
    const auto event = parser.poll();
    EXPECT_LE(parser.buffered(), parser.max_buffered());
    switch (event.kind) {
      // With a body of 10 bytes and cuts {4}, the feeds are bytes 0 to 4 and 4 to 10; the next
      // NeedMore finds from at 10 and calls finish. After that the parser must come to End or
      // Error, or this loop would not stop.
      case Kind::NeedMore: {
        if (from == body.size()) {
          parser.finish();
          break;
        }
        // When the cuts run out, the rest goes in as one piece. A cut at 0 feeds an empty piece,
        // which must change nothing.
        const std::size_t to = next_cut < cuts.size() ? cuts[next_cut++] : body.size();
        parser.feed(span_of(body.substr(from, to - from)));
        from = to;
        break;
      }
      case Kind::PartStart:
        EXPECT_FALSE(current.has_value());
        current.emplace();
        break;
      case Kind::Data:
        EXPECT_FALSE(event.data.empty());
        EXPECT_TRUE(current.has_value());
        current->append(reinterpret_cast<const char*>(event.data.data()), event.data.size());
        break;
      case Kind::PartEnd:
        out.parts.push_back(current.value_or("<no start>"));
        current.reset();
        break;
      case Kind::End:
        out.ended = true;
        out.open_part = current;
        return out;
      case Kind::Error:
        out.error = event.error.text;
        out.open_part = current;
        return out;
    }
  }
}

Outcome done(std::vector<std::string> parts) { return Outcome{std::move(parts), std::nullopt, true, std::nullopt}; }
// For a body that breaks: ended stays false, and the parts completed before the fault still count.
Outcome failed(std::vector<std::string> parts, std::optional<std::string> open, std::string error) {
  return Outcome{std::move(parts), std::move(open), false, std::move(error)};
}

const std::string kHeaders = "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string boundary;
  std::string body;
  Outcome expected;
};

std::vector<FramingCase> framing_cases() {
  // Inside data, a delimiter needs CRLF, two dashes and the whole boundary; "--B" after a lone CR
  // or LF stays data. With boundary "aab", the text "\r\n--aa\r\n--aab" fails its first match, and
  // the second CRLF must start a new one. The binary case states its length, 7 bytes of delimiter
  // line and blank line plus 4 of data making 11, since a plain literal would end at its first
  // NUL.
  return {
      {"one part with headers", "B", "--B\r\n" + kHeaders + "hi\r\n--B--\r\n", done({"hi"})},
      {"two parts", "xyz", "--xyz\r\n\r\na\r\n--xyz\r\n\r\nbc\r\n--xyz--", done({"a", "bc"})},
      {"an empty part", "B", "--B\r\n\r\n\r\n--B--", done({""})},
      {"no parts at all", "B", "--B--", done({})},
      {"preamble and epilogue are passed over", "B",
       "this is the preamble\r\n--B\r\n\r\nx\r\n--B--\r\nepilogue\r\n--B\r\nnot a part", done({"x"})},
      {"spaces after the boundary", "B", "--B \t \r\n\r\nx\r\n--B--", done({"x"})},
      {"line breaks and near-delimiters are data", "B",
       "--B\r\n\r\nl1\r\nl2\r\n--\r\n-B--B\n--B\r--B\r\n-\r\n--B--", done({"l1\r\nl2\r\n--\r\n-B--B\n--B\r--B\r\n-"})},
      {"a boundary repeating itself", "aab", "--aab\r\n\r\nx\r\n--aa\r\n--aab\r\n\r\ny\r\n--aab--",
       done({"x\r\n--aa", "y"})},
      {"binary data with NUL bytes", "B", std::string("--B\r\n\r\n\0\xff\r\0", 11) + "\r\n--B--",
       done({std::string("\0\xff\r\0", 4)})},
      {"no delimiter at all", "B", "just text", failed({}, std::nullopt, "the body ends before its first delimiter")},
      {"an empty body", "B", "", failed({}, std::nullopt, "the body ends before its first delimiter")},
      {"a part that breaks off", "B", "--B\r\n\r\nfirst\r\n--B\r\n\r\nsecond, cut",
       failed({"first"}, "second, cut", "the body ends inside a part")},
      {"a body ending after a delimiter", "B", "--B\r\n\r\nx\r\n--B",
       failed({"x"}, std::nullopt, "the body ends within a delimiter line")},
      {"a body ending in the headers", "B", "--B\r\nName: v\r\n", failed({}, std::nullopt, "the body ends within a part's headers")},
      {"the boundary followed by other text", "B", "--B\r\n\r\nx\r\n--Bx\r\n",
       failed({"x"}, std::nullopt, "malformed delimiter line")},
      {"a half closing delimiter", "B", "--B\r\n\r\nx\r\n--B-\r\n", failed({"x"}, std::nullopt, "malformed closing delimiter")},
      {"bare line feeds", "B", "--B\n\nx\n--B--", failed({}, std::nullopt, "malformed delimiter line")},
  };
}

TEST(MultipartParser, ReadsFramingAsAWholeAndSplitAnywhere) {
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.boundary, c.body), c.expected);
    // Every single cut, and byte by byte.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      // Splitting may change how many Data events arrive but not their joined text, so the
      // expected outcome is the same as for the whole body.
      EXPECT_EQ(parse(c.boundary, c.body, {cut}), c.expected);
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i <= c.body.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse(c.boundary, c.body, every), c.expected);
  }
}

TEST(MultipartParser, BoundsPartHeadersAt8KiB) {
  // "X: " has 3 bytes and the two line breaks 4, so MAX_PART_HEADERS - 7 letters fill the bound
  // exactly: 8185 + 7 = 8192.
  const std::string at_bound = "X: " + std::string(MAX_PART_HEADERS - 7, 'v') + "\r\n\r\n";
  ASSERT_EQ(at_bound.size(), MAX_PART_HEADERS);
  EXPECT_EQ(parse("B", "--B\r\n" + at_bound + "x\r\n--B--"), done({"x"}));
  // One more X makes 8193 bytes, the first size refused; the closing blank line counts towards the
  // bound.
  EXPECT_EQ(parse("B", "--B\r\nX" + at_bound + "x\r\n--B--"),
            failed({}, std::nullopt, "part headers exceed 8192 bytes"));
  // Endless headers fail at the bound, whatever follows.
  EXPECT_EQ(parse("B", "--B\r\n" + std::string(100000, 'h')), failed({}, std::nullopt, "part headers exceed 8192 bytes"));
  // Without a bound on the padding this would end as a body cut within a delimiter line; instead
  // it is refused as malformed.
  EXPECT_EQ(parse("B", "--B" + std::string(100000, ' ')), failed({}, std::nullopt, "malformed delimiter line"));
}

TEST(MultipartParser, HandsLargePartsOutAsTheyComeWithinItsBound) {
  const std::string boundary(MAX_BOUNDARY, 'b');
  std::string data;
  // 251 is prime, so the pattern does not line up with the 16384-byte pieces, and the values 0 to
  // 250 include CR, LF and the dash.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i % 251);
  // Near-delimiters at the chunk borders.
  data += "\r\n--" + boundary.substr(0, 69);
  const std::string body = "--" + boundary + "\r\n\r\n" + data + "\r\n--" + boundary + "--";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 16384; at < body.size(); at += 16384) cuts.push_back(at);
  // Falls inside the closing delimiter, which is longer than 40 bytes. The last regular cut is at
  // 196608, below this one, so the offsets stay ascending.
  cuts.push_back(body.size() - 40);
  EXPECT_EQ(parse(boundary, body, cuts), done({data}));

  // Data is not held back: all but a delimiter's length of a fed chunk is
  // out before the parser asks for more.
  MultipartParser parser("B");
  // The last three bytes may begin "\r\n--B", so they must be held back while the 1000 letters
  // before them go out.
  const std::string head = "--B\r\n\r\n" + std::string(1000, 'x') + "\r\n-";
  parser.feed(span_of(head));
  std::size_t out = 0;
  for (auto e = parser.poll(); e.kind != Kind::NeedMore; e = parser.poll()) {
    if (e.kind == Kind::Data) out += e.data.size();
  }
  EXPECT_EQ(out, 1000u);
  EXPECT_EQ(parser.buffered(), 3u);
}

TEST(MultipartParser, KeepsReportingItsError) {
  MultipartParser parser("B");
  // A bare line feed does not end a delimiter line, so the first poll already fails.
  parser.feed(span_of("--B\n"));
  auto first = parser.poll();
  ASSERT_EQ(first.kind, Kind::Error);
  auto again = parser.poll();
  EXPECT_EQ(again.kind, Kind::Error);
  EXPECT_EQ(again.error, first.error);
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MultipartBoundary, ReadsTheBoundaryOfFormDataOnly) {
  const std::string b70(70, 'z');
  // A quoted value loses its backslashes, so "a\bc" gives abc. Spaces may stand inside a boundary
  // but not at its end, 70 characters pass and 71 do not, and a repeated boundary parameter is
  // refused even when both values agree.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=x-y_z; other=1", "x-y_z"},
      {"multipart/form-data; boundary=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data; boundary=\"a\\bc\"", "abc"},
      {"multipart/form-data; boundary=" + b70, b70},
      {"multipart/form-data; boundary=abc;", "abc"},
      {"  multipart/form-data ;boundary=abc  ", "abc"},
      {"multipart/form-data; boundary=" + b70 + "z", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ab \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\"b\"", std::nullopt},
      {"multipart/form-data; boundary=\"a@b\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a@b", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=a", std::nullopt},
      {"multipart/form-data; =a", std::nullopt},
      {"multipart/form-data boundary=a", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/form-data-x; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(multipart_boundary(text), expected) << text;
  }
}

// The reader over a body stream: parts and chunks as the caller asks.
struct ReadParts {
  std::vector<std::vector<std::string>> parts;  // each part's chunks
  std::optional<std::string> error;
};

// Owns the stream for the whole coroutine, since the reader is given only *body.
boost::asio::awaitable<ReadParts> read_parts(std::unique_ptr<BodyStream> body, std::string boundary,
                                             bool skip_first = false) {
  MultipartReader reader(*body, boundary);
  ReadParts out;
  bool first = true;
  while (true) {
    auto part = co_await reader.next_part();
    if (!part) {
      out.error = part.error().text;
      co_return out;
    }
    if (!*part) co_return out;
    // Added before any chunk is read, so a skipped or empty part still appears, as an empty list.
    out.parts.emplace_back();
    // Goes on to next_part with no next_chunk call, which leaves the reader to pass over the
    // unread data.
    if (first && skip_first) {
      first = false;
      continue;
    }
    first = false;
    while (true) {
      auto chunk = co_await reader.next_chunk();
      if (!chunk) {
        out.error = chunk.error().text;
        co_return out;
      }
      if (!*chunk) break;
      EXPECT_FALSE((*chunk)->empty());
      out.parts.back().emplace_back((*chunk)->begin(), (*chunk)->end());
    }
  }
}

tarvel_crypto::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MultipartReader, YieldsEachPartsChunksAsTheStreamDeliversThem) {
  // The empty piece in the stream yields no chunk and does not end the part. Chunk borders follow
  // the stream's pieces instead of being joined up.
  auto result = tarvel_testing::run_sync(read_parts(
      make_memory_body({bytes("--B\r\n\r\n"), bytes("whole chunk"), bytes(""), bytes("\r\n--B\r\n\r\nab\r"),
                        bytes("\ncd\r\n--B--")}),
      "B"));
  EXPECT_EQ(result.error, std::nullopt);
  // The "\r" held back at the border, in case a delimiter began there, comes
  // out on its own once the next chunk shows it is data.
  EXPECT_EQ(result.parts, (std::vector<std::vector<std::string>>{{"whole chunk"}, {"ab", "\r", "\ncd"}}));
}

TEST(MultipartReader, PassesOverTheRestOfAPartNotRead) {
  auto result = tarvel_testing::run_sync(
      read_parts(make_memory_body({bytes("--B\r\n\r\nskipped\r\n--B\r\n\r\nread\r\n--B--")}), "B", true));
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.parts, (std::vector<std::vector<std::string>>{{}, {"read"}}));
}

TEST(MultipartReader, ReportsBrokenFramingAndStreamFailures) {
  // The reader hands "cut" out before it learns that the stream has ended, so both the data and
  // the error are seen.
  auto broken = tarvel_testing::run_sync(read_parts(make_memory_body({bytes("--B\r\n\r\nfirst\r\n--B\r\n\r\ncut")}), "B"));
  EXPECT_EQ(broken.error, "the body ends inside a part");
  EXPECT_EQ(broken.parts, (std::vector<std::vector<std::string>>{{"first"}, {"cut"}}));

  auto failing = tarvel_testing::run_sync(
      read_parts(make_failing_body({bytes("--B\r\n\r\nsome")}, "connection reset"), "B"));
  EXPECT_EQ(failing.error, "the body stream failed: connection reset");
  EXPECT_EQ(failing.parts, (std::vector<std::vector<std::string>>{{"some"}}));

  // Bytes before the first delimiter could be a preamble, so the fault shows only at the end of
  // the body.
  auto not_multipart = tarvel_testing::run_sync(read_parts(make_memory_body({bytes("{\"a\":1}")}), "B"));
  EXPECT_EQ(not_multipart.error, "the body ends before its first delimiter");
  EXPECT_TRUE(not_multipart.parts.empty());
}

}  // namespace
}  // namespace tarvel_api
