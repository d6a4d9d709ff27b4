// The JSON record reader, as HTTP bodies reach it: the tree, then a record.

#include "sample_record.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_records/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tarvel_fuzz::text(data, size);
  auto tree = tarvel_records::parse_json(text);
  if (!tree) tarvel_fuzz::require(tarvel_fuzz::valid_utf8(tree.error().full_message()), "error texts are UTF-8");
  auto record = tarvel_records::from_json<tarvel_fuzz::Sample>(text);
  if (!record) tarvel_fuzz::require(tarvel_fuzz::valid_utf8(record.error().full_message()), "error texts are UTF-8");
  tarvel_fuzz::require(record.has_value() <= tree.has_value(), "a record is only read from a tree");
  return 0;
}
