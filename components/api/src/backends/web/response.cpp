// Successful JSON answers and the warning of deprecated endpoints.

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "debug_text.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_base/log.h"

namespace tarvel_api {

namespace {

// Sunday is index 0, which the weekday arithmetic below relies on.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "%a, %d %b %Y %T GMT" in UTC, sub-seconds dropped; names come from the
// tables above, never from the locale. Years outside 0 to 9999 keep all
// their digits (and their sign).
std::string format_http_date(const tarvel_proto::DateTime& when) {
  constexpr std::int64_t SECONDS_PER_DAY = 86400;
  std::int64_t days = when.seconds / SECONDS_PER_DAY;
  // Division rounds toward zero, so a time before 1970 that is not on a midnight would land one
  // day late. For -1 seconds the quotient is 0 and the remainder -1, so days becomes -1 and the
  // weekday index (-1 + 7 + 4) % 7 = 3, a Wednesday.
  if (when.seconds % SECONDS_PER_DAY < 0) --days;
  // 1970-01-01 was a Thursday.
  auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);
  tarvel_proto::CivilDate date = when.date();
  std::uint32_t second_of_day = when.second_of_day();
  std::uint32_t hour = second_of_day / 3600;
  std::uint32_t minute = second_of_day / 60 % 60;
  std::uint32_t second = second_of_day % 60;
  // Inside a leap second the time of day reads 23:59:60.
  if (when.nanos >= 1'000'000'000u) ++second;
  // The width counts the sign, so a negative year is negated and padded apart from it: -5 gives
  // "-0005", where the plain format would give "-005".
  std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", WEEKDAYS[weekday], date.day,
                     MONTHS[date.month - 1], year, hour, minute, second);
}

}  // namespace

std::string create_warning_header(std::string_view text) {
  return fmt::format("299 - \"{}\"", text);
}

// The additional information goes in unchanged, so the result may hold bytes that a header must
// not carry; finish_json_response checks for them after wrapping the text.
std::string deprecation_warning_text(const EndpointDeprecation& deprecation) {
  std::string text =
      "Deprecated API: This endpoint is deprecated, see the service documentation to find an "
      "alternative. ";
  if (deprecation.maintained_until) {
    text += "The old API is maintained until " + format_http_date(*deprecation.maintained_until) + ".";
  } else {
    text += "Currently there is no specific date for disabling this endpoint.";
  }
  if (deprecation.additional_info) {
    text += " Additional information: " + *deprecation.additional_info + ".";
  }
  return text;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 128 up would compare as negative and be refused as control
    // characters. As unsigned values they pass, so UTF-8 text is accepted, while CR, LF and NUL
    // are not.
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

namespace internal {

Response finish_json_response(const std::optional<EndpointDeprecation>& deprecation,
                              std::string json_text) {
  Response response;
  response.status = 200;
  if (deprecation) {
    auto warning = create_warning_header(deprecation_warning_text(*deprecation));
    // A carriage return or line feed would break up the response head. The whole answer becomes a
    // 500 here and the JSON text is dropped, even though it was written successfully.
    if (!is_valid_header_value(warning)) {
      tarvel::target_logger<"tarvel_api::web">()->error("Internal Server Error: InvalidHeaderValue");
      auto failure = Response::bytes(500, "failed to parse header value");
      failure.headers.append("content-type", "text/plain; charset=utf-8");
      return failure;
    }
    response.headers.append("warning", std::move(warning));
  }
  response.headers.append("content-type", "application/json");
  response.body_kind = BodyKind::Bytes;
  response.body = std::move(json_text);
  return response;
}

Response json_write_failure(std::string_view message) {
  // The doubled braces print as single ones. Only the log gets the quoted message; the body below
  // carries it unchanged.
  tarvel::target_logger<"tarvel_api::web">()->error("Internal Server Error: JsonWriteError {{ message: {} }}", tarvel::quoted(message));
  auto failure = Response::bytes(500, std::string(message));
  failure.headers.append("content-type", "text/plain; charset=utf-8");
  return failure;
}

}  // namespace internal

}  // namespace tarvel_api
