#pragma once
// Reading one table of a TOML document, as the configuration file's reader
// meets it, writing trees back, and the keys the configuration tests use.

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tarvel_crypto/crypto.h"
#include "tarvel_records/records.h"

namespace tarvel_node_testing {

// Two consensus keys: "01" and "ab" 32 times.
inline std::string repeat32(std::string_view pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}
inline const std::string K1 = repeat32("01");
inline const std::string K2 = repeat32("ab");

inline tarvel_crypto::PublicKey key(const std::string& hex) {
  return tarvel_crypto::PublicKey::from_hex(hex).value();
}

inline std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The record under `key` of the document `text` (a missing key reads as
// the records do not: it fails the test).
template <typename T>
tarvel_records::Result<T> read_table(std::string_view text, std::string_view key) {
  auto root = tarvel_records::parse_toml(text);
  if (!root) return std::unexpected(std::move(root.error()));
  for (const auto& member : root->members) {
    if (member.key == key) return tarvel_records::read<T>(member.value);
  }
  ADD_FAILURE() << "no key " << key << " in " << text;
  return std::unexpected(tarvel_records::Error::custom("no key"));
}

// The reading error's fixed text, or "<read>" when the record reads.
template <typename T>
std::string read_error(std::string_view text, std::string_view key) {
  auto record = read_table<T>(text, key);
  return record ? std::string("<read>") : record.error().message();
}

// The text of a document holding `node` under `key`.
inline std::string render_under(std::string key, tarvel_records::Node node) {
  tarvel_records::Node root = tarvel_records::table_node();
  root.add(std::move(key), std::move(node));
  auto text = tarvel_records::render_toml(root);
  if (!text) {
    ADD_FAILURE() << text.error().message();
    return {};
  }
  return *text;
}

}  // namespace tarvel_node_testing
