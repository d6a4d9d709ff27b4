#pragma once
// The error with which opening an index fails: the address being opened
// (after any prefixing) and what went wrong. Plain values.

#include <string>

#include "tarvel_merkledb/views/address.h"
#include "tarvel_merkledb/views/metadata.h"

namespace tarvel_merkledb {

struct AccessErrorKind {
  enum class Tag { WrongIndexType, ReservedName, EmptyName, InvalidCharsInName, InvalidTombstone, Custom };

  Tag tag = Tag::Custom;
  // WrongIndexType: the requested and the stored type.
  IndexType expected = IndexType::Unknown;
  IndexType actual = IndexType::Unknown;
  // InvalidCharsInName: the whole offending name and the allowed set;
  // Custom: the inner error's text (in `name`).
  std::string name;
  std::string_view allowed_chars;

  static AccessErrorKind of(Tag tag) {
    AccessErrorKind kind;
    kind.tag = tag;
    return kind;
  }
  static AccessErrorKind wrong_index_type(IndexType expected, IndexType actual) {
    AccessErrorKind kind = of(Tag::WrongIndexType);
    kind.expected = expected;
    kind.actual = actual;
    return kind;
  }
  static AccessErrorKind reserved_name() { return of(Tag::ReservedName); }
  static AccessErrorKind empty_name() { return of(Tag::EmptyName); }
  static AccessErrorKind invalid_chars(std::string name, std::string_view allowed) {
    AccessErrorKind kind = of(Tag::InvalidCharsInName);
    kind.name = std::move(name);
    kind.allowed_chars = allowed;
    return kind;
  }
  static AccessErrorKind invalid_tombstone() { return of(Tag::InvalidTombstone); }
  static AccessErrorKind custom(std::string text) {
    AccessErrorKind kind = of(Tag::Custom);
    kind.name = std::move(text);
    return kind;
  }

  // The display text ("Index name is reserved", ...).
  std::string message() const;
  std::string debug_string() const;
  bool operator==(const AccessErrorKind&) const = default;
};

struct AccessError {
  IndexAddress addr;
  AccessErrorKind kind;

  // "Error accessing " + debug text of the address + ": " + the kind's text.
  std::string message() const;
  std::string debug_string() const;
  bool operator==(const AccessError&) const = default;
};

}  // namespace tarvel_merkledb
