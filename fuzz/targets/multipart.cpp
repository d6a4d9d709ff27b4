// The multipart framing of upload bodies. The first input line is a
// Content-Type value, whose boundary (when `multipart_boundary` accepts it)
// frames the rest; an input whose first line is not accepted is framed with
// a fixed boundary instead, so every input reaches the parser. The same body
// fed whole, byte by byte and cut at places drawn from its own bytes must
// give the same parts and the same ending, and the parser's own memory must
// stay within its bound throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_api/multipart.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

using Kind = tarvel_api::MultipartParser::Event::Kind;

struct Outcome {
  std::vector<std::string> parts;
  std::optional<std::string> open_part;
  bool ended = false;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
  tarvel_api::MultipartParser parser(boundary);
  Outcome out;
  std::optional<std::string> current;
  std::size_t from = 0;
  std::size_t next_cut = 0;
  while (true) {
    const auto event = parser.poll();
    tarvel_fuzz::require(parser.buffered() <= parser.max_buffered(), "memory within the bound");
    switch (event.kind) {
      case Kind::NeedMore: {
        if (from == body.size()) {
          parser.finish();
          break;
        }
        std::size_t to = body.size();
        while (next_cut < cuts.size() && cuts[next_cut] <= from) ++next_cut;
        if (next_cut < cuts.size()) to = cuts[next_cut++];
        parser.feed({reinterpret_cast<const std::uint8_t*>(body.data()) + from, to - from});
        from = to;
        break;
      }
      case Kind::PartStart:
        tarvel_fuzz::require(!current, "a part starts outside parts");
        current.emplace();
        break;
      case Kind::Data:
        tarvel_fuzz::require(current && !event.data.empty(), "data within a part, never empty");
        current->append(reinterpret_cast<const char*>(event.data.data()), event.data.size());
        break;
      case Kind::PartEnd:
        tarvel_fuzz::require(current.has_value(), "a part ends that began");
        out.parts.push_back(std::move(*current));
        current.reset();
        break;
      case Kind::End:
        out.ended = true;
        out.open_part = current;
        tarvel_fuzz::require(!current, "the body ends between parts");
        return out;
      case Kind::Error:
        out.error = event.error.text;
        out.open_part = current;
        return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tarvel_fuzz::text(data, size);
  const std::size_t line_end = input.find('\n');
  std::optional<std::string> boundary;
  std::string_view body = input;
  if (line_end != std::string_view::npos) {
    boundary = tarvel_api::multipart_boundary(input.substr(0, line_end));
    if (boundary) body = input.substr(line_end + 1);
  }
  if (!boundary) boundary = "B0undary";

  const Outcome whole = parse(*boundary, body, {});
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  tarvel_fuzz::require(parse(*boundary, body, every) == whole, "byte by byte as whole");
  // Cuts drawn from the body itself, so that a saved input replays.
  std::uint32_t state = 2166136261u;
  for (unsigned char c : body) state = (state ^ c) * 16777619u;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      state = state * 1664525u + 1013904223u;
      at += 1 + (state >> 8) % (round == 0 ? 3 : 97);
      if (at >= body.size()) break;
      cuts.push_back(at);
    }
    tarvel_fuzz::require(parse(*boundary, body, cuts) == whole, "cut anywhere as whole");
  }
  return 0;
}
