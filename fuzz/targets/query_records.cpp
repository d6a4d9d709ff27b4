// The query-string reader, as request targets reach it: the pairs, then a
// record of them.

#include "sample_record.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_records/utf8.h"

namespace {

// Runs the whole input through the query-string reader twice, first as bare pairs and then into
// this record, whose members mix numbers, a flag, a variant, text and a hash.
struct Query {
  std::uint64_t height = 0;
  std::optional<std::uint32_t> count;
  bool flag = false;
  tarvel_fuzz::Mode mode = tarvel_fuzz::Mode::Fast;
  std::optional<std::string> name;
  std::optional<tarvel_crypto::Hash> hash;
};

tarvel_records::Result<Query> read_value(const tarvel_records::Node& node, std::type_identity<Query>) {
  // Built once, on the first call, and reused for later inputs; `height` is the one member a query
  // must carry.
  static const auto fields = tarvel_records::Fields<Query>("Query")
                                 .required("height", &Query::height)
                                 .optional("count", &Query::count)
                                 .defaulted("flag", &Query::flag)
                                 .defaulted("mode", &Query::mode)
                                 .optional("name", &Query::name)
                                 .optional("hash", &Query::hash);
  return fields.read(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No byte is taken to pick a form, so an empty input needs no early return and reaches both
  // readers.
  const auto text = tarvel_fuzz::text(data, size);
  for (const auto& [name, value] : tarvel_records::parse_form_urlencoded(text)) {
    tarvel_fuzz::require(tarvel_fuzz::valid_utf8(name) && tarvel_fuzz::valid_utf8(value), "pairs are read as UTF-8");
  }
  auto record = tarvel_records::from_query<Query>(text);
  // A refused query is a normal outcome: only its error text is checked, and a record that reads
  // is dropped.
  if (!record) tarvel_fuzz::require(tarvel_fuzz::valid_utf8(record.error().full_message()), "error texts are UTF-8");
  return 0;
}
