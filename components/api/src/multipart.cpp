/*
 * Splits a multipart/form-data body, arriving in pieces, into events for part start, data, part
 * end and end of body. MultipartParser reads nothing by itself: poll() returns one event per call
 * and asks for input with NeedMore, which feed() or finish() then answers. MultipartReader joins
 * that loop to a BodyStream and owns the bytes the parser only views, so the span in a Data event
 * must be used before the next poll(). Bytes that may begin a delimiter wait in carry_, while
 * scratch_ holds windows that cross two inputs and, later, part headers. The first error is final
 * in both classes.
 */
#include "tarvel_api/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarvel_api {
namespace {

using Event = MultipartParser::Event;

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero, so a zero byte has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The characters a boundary may hold (space only inside).
bool is_boundary_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

void skip_spaces(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// A run of token characters at `at`; empty when there is none.
std::string_view read_token(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && is_token_char(text[at])) ++at;
  return text.substr(start, at - start);
}

// A quoted string at `at` (which holds the opening quote), unescaped.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& at) {
  std::string value;
  // On success `at` ends just past the closing quote, where the caller goes on parsing.
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return value;
    }
    if (c == '\\') {
      if (++at == text.size()) return std::nullopt;
      c = text[at];
    }
    // Escaped characters pass through here too, so a backslash can't bring in a control character.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    value += c;
  }
  return std::nullopt;
}

Event event(Event::Kind kind) { return Event{kind, {}, {}}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Reads the parameters to the end even after the boundary is found, so a malformed one behind it
// still rejects the whole value.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::size_t at = 0;
  skip_spaces(content_type, at);
  const std::string_view type = read_token(content_type, at);
  if (at == content_type.size() || content_type[at] != '/') return std::nullopt;
  ++at;
  const std::string_view subtype = read_token(content_type, at);
  if (!iequals(type, "multipart") || !iequals(subtype, "form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  while (true) {
    skip_spaces(content_type, at);
    if (at == content_type.size()) break;
    if (content_type[at] != ';') return std::nullopt;
    ++at;
    skip_spaces(content_type, at);
    if (at == content_type.size()) break;  // a trailing ";" is tolerated
    const std::string_view name = read_token(content_type, at);
    if (name.empty() || at == content_type.size() || content_type[at] != '=') return std::nullopt;
    ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      auto quoted = read_quoted(content_type, at);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = read_token(content_type, at);
      if (value.empty()) return std::nullopt;
    }
    if (iequals(name, "boundary")) {
      if (boundary) return std::nullopt;
      boundary = std::move(value);
    }
  }
  // Both forms of value need this check: a token may hold "!", which no boundary may, and a quoted
  // string may hold nearly anything or end in a space.
  if (!boundary || boundary->empty() || boundary->size() > MAX_BOUNDARY || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
    return std::nullopt;
  }
  return boundary;
}

MultipartParser::MultipartParser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)),
      // The first delimiter may open the body without a line break before it.
      carry_("\r\n") {}

// Replaces the view without copying. Call it only after NeedMore, when the old input is used up,
// and keep the bytes alive while they are parsed.
void MultipartParser::feed(std::span<const std::uint8_t> input) { input_ = input; }

// The flag is looked at only when the input is empty, so bytes fed earlier are still parsed; after
// that, running out is an error instead of NeedMore.
void MultipartParser::finish() { finished_ = true; }

std::size_t MultipartParser::buffered() const { return carry_.size() + scratch_.size(); }

std::size_t MultipartParser::max_buffered() const { return MAX_PART_HEADERS + delimiter_.size(); }

Event MultipartParser::fail(std::string text) {
  // The stored error answers every later poll().
  state_ = State::Failed;
  error_ = MultipartError{std::move(text)};
  carry_.clear();
  carry_.shrink_to_fit();
  scratch_.clear();
  scratch_.shrink_to_fit();
  return Event{Event::Kind::Error, {}, error_};
}

Event MultipartParser::poll() {
  switch (state_) {
    case State::Preamble:
    case State::Body:
      return scan();
    // This is a state of its own because data in front of the delimiter goes out first. The next
    // poll() then reports PartEnd, and the one after it reads the rest of the line.
    case State::DelimiterFound:
      state_ = State::AfterDelimiter;
      line_length_ = 0;
      close_ = false;
      saw_cr_ = false;
      if (in_part_) {
        in_part_ = false;
        return event(Event::Kind::PartEnd);
      }
      return after_delimiter();
    case State::AfterDelimiter:
      return after_delimiter();
    case State::Headers:
      return headers();
    case State::End:
      return event(Event::Kind::End);
    case State::Failed:
      break;
  }
  return Event{Event::Kind::Error, {}, error_};
}

// Looks for the next delimiter in the carry and the input. Data before it
// belongs to the current part (or to the preamble, which is dropped); a
// tail that may begin a delimiter is kept back until more input shows.
Event MultipartParser::scan() {
  const std::size_t d = delimiter_.size();
  const bool keep = state_ == State::Body;
  while (true) {
    if (input_.empty()) {
      if (!finished_) return event(Event::Kind::NeedMore);
      return fail(keep ? "the body ends inside a part" : "the body ends before its first delimiter");
    }
    if (!carry_.empty()) {
      // A delimiter may begin in the carry and end in the input.
      const std::size_t take = std::min(d - 1, input_.size());
      // At most d - 1 input bytes are added, so a match in this window must start inside the
      // carry.
      scratch_.assign(carry_);
      scratch_.append(text_of(input_.first(take)));
      const std::size_t found = scratch_.find(delimiter_);
      if (found != std::string::npos) {
        // Skips only the delimiter bytes that lie in the input. With delimiter "\r\n--B" (d = 5),
        // carry "\r\n" and input "--B\r\n", found is 0 and 0 + 5 - 2 = 3 bytes go.
        input_ = input_.subspan(found + d - carry_.size());
        carry_.clear();
        state_ = State::DelimiterFound;
        if (keep && found > 0) return Event{Event::Kind::Data, bytes_of(scratch_).first(found), {}};
        return poll();
      }
      if (take < d - 1) {
        // All the input is in the window: keep what may still begin one.
        const std::size_t kept = delimiter_start_at_end(scratch_);
        const std::size_t out = scratch_.size() - kept;
        carry_.assign(scratch_, out);
        input_ = {};
        if (keep && out > 0) return Event{Event::Kind::Data, bytes_of(scratch_).first(out), {}};
        continue;
      }
      // Enough input follows for any delimiter starting in the carry to
      // have shown: the carry is data.
      scratch_.swap(carry_);
      carry_.clear();
      if (keep) return Event{Event::Kind::Data, bytes_of(scratch_), {}};
      continue;
    }
    // With no carry left, data is handed out as a view of the input itself, without a copy.
    const std::string_view text = text_of(input_);
    const std::size_t found = text.find(delimiter_);
    if (found != std::string_view::npos) {
      const auto data = input_.first(found);
      input_ = input_.subspan(found + d);
      state_ = State::DelimiterFound;
      if (keep && !data.empty()) return Event{Event::Kind::Data, data, {}};
      return poll();
    }
    const std::size_t kept = delimiter_start_at_end(text);
    const auto data = input_.first(input_.size() - kept);
    carry_.assign(text.substr(data.size()));
    input_ = {};
    if (keep && !data.empty()) return Event{Event::Kind::Data, data, {}};
  }
}

std::size_t MultipartParser::delimiter_start_at_end(std::string_view text) const {
  const std::size_t d = delimiter_.size();
  // Tries the longest tail first. With delimiter "\r\n--B" and text "ab\r\n-", i starts at 5 - 4 =
  // 1 and matches at 2, so 3 bytes are kept.
  for (std::size_t i = text.size() - std::min(d - 1, text.size()); i < text.size(); ++i) {
    // Every delimiter begins with CR: a cheap test before the comparison.
    if (text[i] == '\r' && text.compare(i, std::string_view::npos, delimiter_, 0, text.size() - i) == 0) {
      return text.size() - i;
    }
  }
  return 0;
}

// The rest of a delimiter line: "--" closes the body; otherwise optional
// spaces or tabs, then CRLF, then the next part's headers.
Event MultipartParser::after_delimiter() {
  while (true) {
    if (input_.empty()) {
      if (!finished_) return event(Event::Kind::NeedMore);
      return fail("the body ends within a delimiter line");
    }
    const char c = static_cast<char>(input_[0]);
    input_ = input_.subspan(1);
    // The line's progress lives in members, so a line split over several inputs resumes where it
    // stopped. A '-' is accepted only as the first character or right after it.
    if (line_length_ == 0 && c == '-') {
      close_ = true;
    } else if (close_) {
      if (c != '-') return fail("malformed closing delimiter");
      state_ = State::End;
      carry_.clear();
      scratch_.clear();
      return event(Event::Kind::End);
    } else if (saw_cr_) {
      if (c != '\n') return fail("malformed delimiter line");
      state_ = State::Headers;
      // The delimiter line's own CRLF goes in first, so that a part without headers, whose empty
      // line follows at once, still matches END.
      scratch_.assign("\r\n");
      return headers();
    } else if (c == '\r') {
      saw_cr_ = true;
    } else if (!is_space(c)) {
      return fail("malformed delimiter line");
    }
    if (++line_length_ > MAX_PART_HEADERS) return fail("malformed delimiter line");
  }
}

// Passes over a part's header section, up to and including its empty line.
Event MultipartParser::headers() {
  static constexpr std::string_view END = "\r\n\r\n";
  // The section holds at most MAX_PART_HEADERS bytes after the delimiter
  // line's CRLF, which the scratch holds as well.
  const std::size_t limit = MAX_PART_HEADERS + 2;
  while (true) {
    if (input_.empty()) {
      if (!finished_) return event(Event::Kind::NeedMore);
      return fail("the body ends within a part's headers");
    }
    const std::size_t old = scratch_.size();
    const std::size_t take = std::min(input_.size(), limit - old);
    scratch_.append(text_of(input_.first(take)));
    // The last three old bytes are searched again, since END may be split between inputs.
    const std::size_t found = scratch_.find(END, old < 3 ? 0 : old - 3);
    if (found != std::string::npos) {
      // Drops only what this input added to the match. For "A: b\r\n\r\nxyz" with old = 2, found
      // is 6 and 6 + 4 - 2 = 8 bytes go, leaving "xyz" as data.
      input_ = input_.subspan(found + END.size() - old);
      scratch_.clear();
      state_ = State::Body;
      in_part_ = true;
      return event(Event::Kind::PartStart);
    }
    input_ = input_.subspan(take);
    if (scratch_.size() >= limit) return fail("part headers exceed 8192 bytes");
  }
}

MultipartReader::MultipartReader(BodyStream& body, std::string_view boundary)
    : body_(body), parser_(boundary) {}

boost::asio::awaitable<MultipartParser::Event> MultipartReader::next_event() {
  while (true) {
    if (stream_error_) co_return Event{Event::Kind::Error, {}, *stream_error_};
    auto event = parser_.poll();
    if (event.kind != Event::Kind::NeedMore) co_return event;
    auto chunk = co_await body_.next();
    if (!chunk) {
      stream_error_ = MultipartError{"the body stream failed: " + chunk.error()};
      continue;
    }
    if (!*chunk) {
      input_.clear();
      // Once finished, the parser no longer returns NeedMore, so the stream isn't read past its
      // end.
      parser_.finish();
      continue;
    }
    // The old buffer can be replaced because the parser has used it up, but spans from earlier
    // Data events become invalid here.
    input_ = std::move(**chunk);
    parser_.feed(input_);
  }
}

// Drops any unread data of the current part on the way to the next one; false means the body has
// ended.
boost::asio::awaitable<std::expected<bool, MultipartError>> MultipartReader::next_part() {
  while (true) {
    auto event = co_await next_event();
    switch (event.kind) {
      case Event::Kind::PartStart:
        in_part_ = true;
        co_return true;
      case Event::Kind::End:
        co_return false;
      case Event::Kind::Error:
        co_return std::unexpected(std::move(event.error));
      case Event::Kind::PartEnd:
        in_part_ = false;
        break;
      case Event::Kind::Data:
      case Event::Kind::NeedMore:
        break;
    }
  }
}

boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, MultipartError>>
MultipartReader::next_chunk() {
  // After PartEnd this keeps further calls from running into the next part before next_part()
  // opens it.
  if (!in_part_) co_return std::nullopt;
  auto event = co_await next_event();
  switch (event.kind) {
    case Event::Kind::Data:
      // Data that is the whole chunk read last is handed over as it is.
      if (event.data.data() == input_.data() && event.data.size() == input_.size()) {
        // The parser has nothing left to read in this buffer, so it can be moved out. Other data
        // is a slice of it or lies in the parser's scratch, and is copied.
        co_return std::optional(std::move(input_));
      }
      co_return std::optional(tarvel_crypto::Bytes(event.data.begin(), event.data.end()));
    case Event::Kind::PartEnd:
      in_part_ = false;
      co_return std::nullopt;
    case Event::Kind::Error:
      co_return std::unexpected(std::move(event.error));
    default:
      break;
  }
  co_return std::unexpected(MultipartError{"unexpected multipart event"});
}

}  // namespace tarvel_api
