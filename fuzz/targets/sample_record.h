#pragma once
// A record that uses every kind of reader of the record-reading module
// (required, optional and defaulted members, variants, nested records and
// sequences, numbers of each width, texts, hex keys and base64 bytes), the
// shape the node's JSON bodies, TOML files and query strings are read into.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_proto/base64.h"
#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_fuzz {

enum class Mode { Fast, Safe };

inline tarvel_records::Result<Mode> read_value(const tarvel_records::Node& node, std::type_identity<Mode>) {
  return tarvel_records::read_variant<Mode>(node, {{"fast", Mode::Fast}, {"safe", Mode::Safe}});
}

struct Item {
  std::uint16_t port = 0;
  std::optional<tarvel_crypto::PublicKey> key;
};

inline tarvel_records::Result<Item> read_value(const tarvel_records::Node& node, std::type_identity<Item>) {
  static const auto fields =
      tarvel_records::Fields<Item>("Item").required("port", &Item::port).optional("key", &Item::key);
  return fields.read(node);
}

struct Sample {
  std::uint64_t height = 0;
  std::optional<std::int8_t> delta;
  std::optional<double> ratio;
  bool flag = false;
  Mode mode = Mode::Fast;
  std::string name;
  std::vector<Item> items;
  std::optional<tarvel_crypto::Hash> hash;
  std::optional<tarvel_proto::ProtobufBase64> blob;
  std::vector<std::vector<std::int64_t>> grid;
};

inline tarvel_records::Result<Sample> read_value(const tarvel_records::Node& node, std::type_identity<Sample>) {
  static const auto fields = tarvel_records::Fields<Sample>("Sample")
                                 .required("height", &Sample::height)
                                 .optional("delta", &Sample::delta)
                                 .optional("ratio", &Sample::ratio)
                                 .defaulted("flag", &Sample::flag)
                                 .defaulted("mode", &Sample::mode)
                                 .defaulted("name", &Sample::name)
                                 .defaulted("items", &Sample::items)
                                 .optional("hash", &Sample::hash)
                                 .optional("blob", &Sample::blob)
                                 .defaulted("grid", &Sample::grid);
  return fields.read(node);
}

// Every error text is valid UTF-8: it may travel inside JSON answers.
inline bool valid_utf8(std::string_view text) {
  return tarvel_records::utf8::find_invalid(text) == std::string_view::npos;
}

}  // namespace tarvel_fuzz
