#pragma once
// Query types that the tests' endpoints read, with their member tables.

#include <string>
#include <type_traits>

#include "tarvel_records/records.h"

namespace tarvel_api::testing {

// A query without members: accepts only a query string without pairs.
struct NoMembers {};
inline tarvel_records::Result<NoMembers> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<NoMembers>) {
  static const auto fields = tarvel_records::Fields<NoMembers>("NoMembers");
  return fields.read(node);
}

// A query with one required text member "a".
struct TextA {
  std::string a;
};
inline tarvel_records::Result<TextA> read_value(const tarvel_records::Node& node,
                                                std::type_identity<TextA>) {
  static const auto fields = tarvel_records::Fields<TextA>("TextA").required("a", &TextA::a);
  return fields.read(node);
}

}  // namespace tarvel_api::testing
