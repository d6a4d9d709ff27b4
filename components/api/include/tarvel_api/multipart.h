#pragma once
// Reading "multipart/form-data" bodies part by part and chunk by chunk, as
// they stream in, without holding a part whole.
//
// `MultipartParser` is the framing alone: bytes are pushed in as they come
// and events are pulled out (a part begins, some of its data, it ends, the
// body ends, or the framing is broken). `MultipartReader` drives it over a
// request's `BodyStream` for a task on an event loop. Neither reads part
// headers beyond finding where they end: they are bounded and passed over.
//
// What the parser holds of its own is bounded whatever the input: the header
// section being passed over (at most `MAX_PART_HEADERS` bytes) or a tail that
// may begin a delimiter (shorter than one delimiter), never both. Data is
// handed out as it is found, so a delimiter split across chunks is still
// found and a part's data is never held back by more than a delimiter's
// length. Objects of both classes belong to one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_crypto/bytes.h"

namespace tarvel_api {

// The longest header section of one part that is passed over.
inline constexpr std::size_t MAX_PART_HEADERS = 8192;
// The longest boundary allowed.
inline constexpr std::size_t MAX_BOUNDARY = 70;

// The boundary of a "multipart/form-data" Content-Type value (the media type
// compared without regard to case, the boundary given as a token or a quoted
// string, 1 to 70 characters of the boundary alphabet, not ending in a
// space). Nothing for any other media type, a missing, repeated or invalid
// boundary, or malformed parameters.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Why a multipart body cannot be read further.
struct MultipartError {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const MultipartError&) const = default;
};

// The framing of one multipart body, fed by the caller.
class MultipartParser {
 public:
  struct Event {
    enum class Kind {
      // Feed more input (or call `finish`).
      NeedMore,
      // A part begins; its headers were passed over.
      PartStart,
      // Data of the current part in `data`, valid until the next call on the
      // parser. Never empty.
      Data,
      // The current part ends.
      PartEnd,
      // The closing delimiter was read; what follows is ignored.
      End,
      // The framing is broken (`error`); every later call says so again.
      Error,
    };
    Kind kind = Kind::NeedMore;
    std::span<const std::uint8_t> data;
    MultipartError error;
  };

  // A parser for `boundary`, which `multipart_boundary` accepted.
  explicit MultipartParser(std::string_view boundary);
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Hands over the next input, which must stay valid until `poll` asks for
  // more. Only after `poll` returned `NeedMore`.
  void feed(std::span<const std::uint8_t> input);
  // Says that no input follows. Only after `poll` returned `NeedMore`.
  void finish();
  // The next event.
  Event poll();

  // The bytes the parser holds of its own now, and the most it ever holds.
  std::size_t buffered() const;
  std::size_t max_buffered() const;

 private:
  enum class State { Preamble, Body, DelimiterFound, AfterDelimiter, Headers, End, Failed };

  Event scan();
  Event after_delimiter();
  // The length of the longest end of `text`, shorter than the delimiter,
  // that the delimiter begins with: what may still turn out to be one.
  std::size_t delimiter_start_at_end(std::string_view text) const;
  Event headers();
  Event fail(std::string text);

  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::Preamble;
  bool in_part_ = false;
  bool finished_ = false;
  std::span<const std::uint8_t> input_;
  // Bytes at the end of earlier input that may begin a delimiter.
  std::string carry_;
  // The carry joined with the start of the input, when looking for a
  // delimiter across their border; or the header section being passed over.
  std::string scratch_;
  // Bytes read of the delimiter line's end: "--", or padding then CRLF.
  std::size_t line_length_ = 0;
  bool close_ = false;
  bool saw_cr_ = false;
  MultipartError error_;
};

// Reads the parts of a multipart body from a stream. Errors of the stream
// itself are reported like framing errors, with the stream's text.
class MultipartReader {
 public:
  // Reads `body` (not owned; it must outlive the reader) with `boundary`.
  MultipartReader(BodyStream& body, std::string_view boundary);

  // Moves to the next part: true when one begins, false when the body ended
  // with its closing delimiter. The rest of the current part, if any, is
  // passed over.
  boost::asio::awaitable<std::expected<bool, MultipartError>> next_part();
  // The next chunk of the current part, never empty, or nothing when the
  // part ends. Only after `next_part` gave true.
  boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, MultipartError>> next_chunk();

 private:
  // The next event that is not `NeedMore`, reading the stream as needed.
  boost::asio::awaitable<MultipartParser::Event> next_event();

  BodyStream& body_;
  MultipartParser parser_;
  // The stream's chunk that the parser reads now.
  tarvel_crypto::Bytes input_;
  bool in_part_ = false;
  // Set when the stream failed; every later call answers it.
  std::optional<MultipartError> stream_error_;
};

}  // namespace tarvel_api
