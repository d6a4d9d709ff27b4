/*
 * Ties the field numbers and names of three test messages to the struct members that hold their
 * values. Each pb_info() builds its table on the first call and returns a reference to that same
 * object afterwards, so callers need no set-up step. The two enum-typed single fields and the list
 * of colours share one value table.
 */
#include "test_messages.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::test {

using tarvel_proto::field;
using tarvel_proto::Kind;
using tarvel_proto::oneof;

namespace {
// Repeats the enumerators of Color by hand; a new enumerator needs its own row here, with the same
// number.
constexpr tarvel_proto::EnumValue kColorValues[] = {{0, "RED"}, {1, "GREEN"}, {2, "BLUE"}};
constexpr tarvel_proto::EnumInfo kColor{"Color", kColorValues};
}  // namespace

const tarvel_proto::MessageInfo& Inner::pb_info() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const auto info = tarvel_proto::make_message<Inner>(
      "tarvel.test.Inner", {field<&Inner::a>(1, "a"), field<&Inner::s>(2, "s")});
  return info;
}

const tarvel_proto::MessageInfo& AllKinds::pb_info() {
  // A Kind is passed where the member type leaves the encoding open: f_int32, f_sfixed32 and
  // f_sint32 are all std::int32_t. A oneof row picks its alternative by variant index: C_STRING is
  // 3, so number 21 belongs to the std::string in choice.
  static const auto info = tarvel_proto::make_message<AllKinds>(
      "tarvel.test.AllKinds",
      {
          field<&AllKinds::f_double>(1, "f_double"),
          field<&AllKinds::f_float>(2, "f_float"),
          field<&AllKinds::f_int64>(3, "f_int64"),
          field<&AllKinds::f_uint64>(4, "f_uint64"),
          field<&AllKinds::f_int32>(5, "f_int32"),
          field<&AllKinds::f_fixed64>(6, "f_fixed64", Kind::Fixed64),
          field<&AllKinds::f_fixed32>(7, "f_fixed32", Kind::Fixed32),
          field<&AllKinds::f_bool>(8, "f_bool"),
          field<&AllKinds::f_string>(9, "f_string"),
          field<&AllKinds::f_bytes>(10, "f_bytes"),
          field<&AllKinds::f_uint32>(11, "f_uint32"),
          field<&AllKinds::f_enum>(12, "f_enum", kColor),
          field<&AllKinds::f_sfixed32>(13, "f_sfixed32", Kind::Sfixed32),
          field<&AllKinds::f_sfixed64>(14, "f_sfixed64", Kind::Sfixed64),
          field<&AllKinds::f_sint32>(15, "f_sint32", Kind::Sint32),
          field<&AllKinds::f_sint64>(16, "f_sint64", Kind::Sint64),
          field<&AllKinds::inner>(17, "inner"),
          field<&AllKinds::items>(18, "items"),
          oneof<&AllKinds::choice, AllKinds::C_INT>(19, "c_int", "choice"),
          oneof<&AllKinds::choice, AllKinds::C_ENUM>(20, "c_enum", "choice", kColor),
          oneof<&AllKinds::choice, AllKinds::C_STRING>(21, "c_string", "choice"),
          oneof<&AllKinds::choice, AllKinds::C_INNER>(22, "c_inner", "choice"),
          oneof<&AllKinds::choice, AllKinds::C_EMPTY>(23, "c_empty", "choice"),
          field<&AllKinds::tail>(24, "tail"),
          field<&AllKinds::packed_ints>(25, "packed_ints"),
          field<&AllKinds::blobs>(26, "blobs"),
          field<&AllKinds::colors>(27, "colors", kColor),
      });
  return info;
}

const tarvel_proto::MessageInfo& Node::pb_info() {
  // Number 1 leads back to Node itself, so this one table serves every level of nesting.
  static const auto info = tarvel_proto::make_message<Node>(
      "tarvel.test.Node", {field<&Node::child>(1, "child"), field<&Node::value>(2, "value")});
  return info;
}

}  // namespace pb::tarvel::test
