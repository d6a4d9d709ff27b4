#pragma once
// The messages of "consensus.proto" (package "tarvel.consensus"): the wire
// form of every node message and of `TarvelMessage`, the payload of every
// signed message between nodes.
//
// These bytes are signed, hashed and stored, so they are part of the peer
// protocol: field numbers and types never change, and the project's codec
// writes exactly one byte string per value. Each table is declared in
// field-number order, which is also the write order. Reading follows the
// codec's rules for outside input (last occurrence wins, low 32 bits of a
// 32-bit varint, nesting at most 100 deep, strict UTF-8, unknown fields
// kept). Messages are plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvel/proto/blockchain.h"
#include "tarvel/proto/messages.h"
#include "tarvel/proto/runtime/base.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/bit_vec.h"
#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"

namespace pb::tarvel::consensus {

struct Connect {
  std::string host{};
  std::optional<google::protobuf::Timestamp> time{};
  std::string user_agent{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Connect&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Status {
  std::uint64_t epoch = 0;
  std::optional<crypto::Hash> last_hash{};
  std::uint64_t pool_size = 0;
  std::uint64_t blockchain_height = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Status&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Propose {
  std::uint32_t validator = 0;
  std::uint64_t epoch = 0;
  std::uint32_t round = 0;
  std::optional<crypto::Hash> prev_hash{};
  std::vector<crypto::Hash> transactions{};
  bool skip = false;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Propose&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Prevote {
  std::uint32_t validator = 0;
  std::uint64_t epoch = 0;
  std::uint32_t round = 0;
  std::optional<crypto::Hash> propose_hash{};
  std::uint32_t locked_round = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Prevote&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct BlockResponse {
  std::optional<crypto::PublicKey> to{};
  std::optional<pb::tarvel::Block> block{};
  std::vector<std::vector<std::uint8_t>> precommits{};
  std::vector<crypto::Hash> transactions{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const BlockResponse&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct TransactionsResponse {
  std::optional<crypto::PublicKey> to{};
  std::vector<std::vector<std::uint8_t>> transactions{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const TransactionsResponse&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ProposeRequest {
  std::optional<crypto::PublicKey> to{};
  std::uint64_t epoch = 0;
  std::optional<crypto::Hash> propose_hash{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ProposeRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct TransactionsRequest {
  std::optional<crypto::PublicKey> to{};
  std::vector<crypto::Hash> txs{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const TransactionsRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct PrevotesRequest {
  std::optional<crypto::PublicKey> to{};
  std::uint64_t epoch = 0;
  std::uint32_t round = 0;
  std::optional<crypto::Hash> propose_hash{};
  std::optional<common::BitVec> validators{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const PrevotesRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct PeersRequest {
  std::optional<crypto::PublicKey> to{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const PeersRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct BlockRequest {
  std::optional<crypto::PublicKey> to{};
  std::uint64_t height = 0;
  std::uint64_t epoch = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const BlockRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct PoolTransactionsRequest {
  std::optional<crypto::PublicKey> to{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const PoolTransactionsRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct TarvelMessage {
  // The variant's index is its field number; 0 is no variant.
  std::variant<std::monostate, runtime::AnyTx, pb::tarvel::Precommit, Status, Connect, Propose, Prevote,
               TransactionsResponse, BlockResponse, ProposeRequest, TransactionsRequest, PrevotesRequest,
               PeersRequest, BlockRequest, PoolTransactionsRequest>
      kind{};
  tarvel_proto::UnknownFields unknown_fields{};

  static constexpr std::size_t ANY_TX = 1, PRECOMMIT = 2, STATUS = 3, CONNECT = 4, PROPOSE = 5, PREVOTE = 6,
                               TRANSACTIONS_RESPONSE = 7, BLOCK_RESPONSE = 8, PROPOSE_REQUEST = 9,
                               TRANSACTIONS_REQUEST = 10, PREVOTES_REQUEST = 11, PEERS_REQUEST = 12,
                               BLOCK_REQUEST = 13, POOL_TRANSACTIONS_REQUEST = 14;

  bool operator==(const TarvelMessage&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::consensus
