/*
 * Collects the texts of the `.proto` schemas under their import-style paths and hands them out as
 * one list. Ten texts come from the functions declared here and two from the crypto and proto
 * libraries.
 */
#include "tarvel/proto/sources.h"

#include <array>

#include "tarvel_crypto/proto.h"
#include "tarvel_proto/bit_vec.h"

// Texts embedded at build time from the `.proto` files themselves.
namespace tarvel::proto_text {
std::string_view messages();
std::string_view key_value_sequence();
std::string_view blockchain();
std::string_view proofs();
std::string_view runtime_auth();
std::string_view runtime_lifecycle();
std::string_view runtime_errors();
std::string_view runtime_base();
std::string_view proof_list_proof();
std::string_view proof_map_proof();
}  // namespace tarvel::proto_text

namespace tarvel {

// The returned span points into a function-local static, so it stays valid after the call.
std::span<const ProtoSource> core_proto_sources() {
  // The size must follow the list: an extra entry fails to compile, while a missing one leaves a
  // value-initialised `ProtoSource` at the end.
  static const std::array<ProtoSource, 12> sources{{
      {"tarvel/messages.proto", proto_text::messages()},
      {"tarvel/key_value_sequence.proto", proto_text::key_value_sequence()},
      {"tarvel/blockchain.proto", proto_text::blockchain()},
      {"tarvel/proofs.proto", proto_text::proofs()},
      {"tarvel/runtime/auth.proto", proto_text::runtime_auth()},
      {"tarvel/runtime/lifecycle.proto", proto_text::runtime_lifecycle()},
      {"tarvel/runtime/errors.proto", proto_text::runtime_errors()},
      {"tarvel/runtime/base.proto", proto_text::runtime_base()},
      {"tarvel/proof/list_proof.proto", proto_text::proof_list_proof()},
      {"tarvel/crypto/types.proto", tarvel_crypto::types_proto_text()},
      {"tarvel/proof/map_proof.proto", proto_text::proof_map_proof()},
      {"tarvel/common/bit_vec.proto", tarvel_proto::bit_vec_proto_text()},
  }};
  return sources;
}

}  // namespace tarvel
