#include "tarvel/helpers/semver.h"

#include <algorithm>
#include <vector>

namespace tarvel {
namespace {

std::unexpected<SemverError> fail(std::string text) { return std::unexpected(SemverError{"invalid version: " + text}); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::expected<std::uint64_t, SemverError> parse_number(std::string_view s, const char* what) {
  if (s.empty()) return fail(std::string("empty ") + what + " version number");
  if (!all_digits(s)) return fail(std::string("unexpected character in ") + what + " version number");
  if (s.size() > 1 && s[0] == '0') return fail(std::string("leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail(std::string(what) + " version number too large");
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::expected<void, SemverError> check_identifiers(std::string_view s, bool pre) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return fail(pre ? "empty pre-release identifier" : "empty build metadata identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return fail(pre ? "invalid character in pre-release identifier" : "invalid character in build metadata");
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in numeric pre-release identifier");
    }
  }
  return {};
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  }
  return pa.size() <=> pb.size();
}

}  // namespace

std::expected<Version, SemverError> Version::parse(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return fail("empty string");

  Version v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (auto ok = check_identifiers(v.build, false); !ok) return std::unexpected(ok.error());
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (auto ok = check_identifiers(v.pre, true); !ok) return std::unexpected(ok.error());
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return fail("expected major.minor.patch");
  auto major = parse_number(numbers[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(numbers[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(numbers[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

bool Version::operator==(const Version& other) const { return (*this <=> other) == 0; }

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  return compare_pre(pre, other.pre);
}

}  // namespace tarvel
