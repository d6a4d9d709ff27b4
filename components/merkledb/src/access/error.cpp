/*
 * Renders access errors as text in two forms: a sentence for people, and a debug form that names
 * the variant with its fields. An `AccessError` puts its address, in debug form both times, before
 * the text of its kind.
 */
#include "tarvel_merkledb/access/error.h"

namespace tarvel_merkledb {

std::string AccessErrorKind::message() const {
  switch (tag) {
    case Tag::WrongIndexType:
      // Opening a stored Map as a List gives "expected List, but got Map".
      return "Wrong index type: expected " + std::string(index_type_name(expected)) + ", but got " +
             std::string(index_type_name(actual));
    case Tag::ReservedName: return "Index name is reserved";
    case Tag::EmptyName: return "Index name must not be empty";
    case Tag::InvalidCharsInName:
      return "Invalid characters used in name (" + name + "). Use " + std::string(allowed_chars);
    case Tag::InvalidTombstone:
      return "Invalid tombstone location. Tombstones can only be created in migrations";
    // `name` holds the whole message here, not an index name.
    case Tag::Custom: return name;
  }
  // Reached only when `tag` matches no case above.
  return name;
}

std::string AccessErrorKind::debug_string() const {
  switch (tag) {
    case Tag::WrongIndexType:
      return "WrongIndexType { expected: " + std::string(index_type_name(expected)) +
             ", actual: " + std::string(index_type_name(actual)) + " }";
    case Tag::ReservedName: return "ReservedName";
    case Tag::EmptyName: return "EmptyName";
    case Tag::InvalidCharsInName:
      // Quoted and escaped here, whereas `message` inserts the name raw.
      return "InvalidCharsInName { name: " + debug_quoted(name) +
             ", allowed_chars: " + debug_quoted(allowed_chars) + " }";
    case Tag::InvalidTombstone: return "InvalidTombstone";
    case Tag::Custom: return "Custom(" + debug_quoted(name) + ")";
  }
  return {};
}

std::string AccessError::message() const {
  return "Error accessing " + tarvel_merkledb::debug_string(addr) + ": " + kind.message();
}

std::string AccessError::debug_string() const {
  return "AccessError { addr: " + tarvel_merkledb::debug_string(addr) + ", kind: " + kind.debug_string() + " }";
}

}  // namespace tarvel_merkledb
