#pragma once
// Semantic versions (Semantic Versioning 2.0.0): parsing, text form and
// precedence. Equality and ordering ignore build metadata. Pure values.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarvel {

struct SemverError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const SemverError&) const = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre{};    // dot-separated pre-release identifiers, or empty
  std::string build{};  // dot-separated build identifiers, or empty

  // Parses "1.2.3", "1.2.3-rc.1+build.5", ...; white space around the text
  // is ignored.
  static std::expected<Version, SemverError> parse(std::string_view text);

  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string to_string() const;

  bool operator==(const Version& other) const;
  std::strong_ordering operator<=>(const Version& other) const;
};

}  // namespace tarvel
