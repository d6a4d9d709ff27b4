// The supervisor's records: their bytes, hashes and keys, conversions with
// their checks and texts, and debug texts.

#include "tarvel_supervisor/proto_structures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/hex.h"

namespace tarvel_supervisor {
namespace {

using tarvel_crypto::Hash;
using tarvel_testing::hex;
using tarvel_testing::to_hex;

// The result of `from_slice` is dereferenced unchecked, which holds because the input is always 32
// bytes long. The hash is a filler, not the digest of any record.
Hash hash_of(std::uint8_t fill) { return *Hash::from_slice(Bytes(32, fill)); }

// Runtime 0 is the default number, so an encoded artifact carries just its name (field 2) and
// version (field 3). `value()` throws if a test passes a version that does not parse.
ArtifactId artifact(std::string name, std::string version) {
  return ArtifactId::from_raw_parts(0, std::move(name), tarvel::Version::parse(version).value());
}

// Its values are tied to the literal bytes, hash and debug text in `ProposalVectors`; changing one
// here means changing all three there.
ConfigPropose first_proposal() { return ConfigPropose{Height{5}, {ConfigChange{StopService{3}}}, 1}; }

// With seed 0 and an empty spec neither field is written, so this encodes to 16 bytes. The key
// tests and the hand-built `DeployResult` prefix both depend on that length.
DeployRequest foo_request(std::uint64_t seed = 0) {
  return DeployRequest{artifact("foo", "1.0.0"), {}, Height{10}, seed};
}

// `from_bytes` of a record: the record, or the error's text.
template <typename T>
std::expected<T, std::string> read(const Bytes& bytes) {
  // The error is reduced to its text so that a test can compare the whole outcome with either a
  // record or `std::unexpected(std::string)` in one expectation.
  auto r = tarvel_proto::from_bytes<T>(bytes);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// A missing artifact is read as one with an empty version, so its error is whatever the version
// parser says of "". Taking the text from the parser keeps the expectations in step with it.
// Calling `error()` requires that "" does fail to parse.
std::string empty_version_error() { return tarvel::Version::parse("").error().message(); }

// The expected bytes and hashes are literals because a round trip alone would still pass if writer
// and reader both moved to another field number or order.
TEST(SupervisorRecords, ProposalVectors) {
  const auto propose = first_proposal();
  const Bytes bytes = tarvel_merkledb::to_bytes(propose);
  // Height 5 is `08 05`; the change is a 4-byte field 2 whose member 4 holds instance 3 (`22 02 08
  // 03`); the configuration number is `18 01`.
  EXPECT_EQ(to_hex(bytes), to_hex(hex("08 05 12 04 22 02 08 03 18 01")));
  EXPECT_EQ(tarvel_merkledb::object_hash(propose).to_hex(),
            "8c980f0c85e252810dff67a2367ae1373173fd8e09a67114c1c1ef3baeac98e5");
  EXPECT_EQ(read<ConfigPropose>(bytes), propose);
  EXPECT_EQ(propose.debug_string(),
            "ConfigPropose { actual_from: Height(5), changes: [StopService(StopService { instance_id: 3 })], "
            "configuration_number: 1 }");
  // No field of a proposal is required: absent numbers read as 0 and the change list as empty.
  EXPECT_EQ(read<ConfigPropose>({}), ConfigPropose{});

  const ConfigPropose start{Height{12}, {ConfigChange{StartService{artifact("vask", "1.0.0"), "vask", {}}}}, 0};
  const Bytes start_bytes = tarvel_merkledb::to_bytes(start);
  // Lengths nest from the inside out: the artifact is 6 + 7 = 13 bytes (`0d`), the start record 2
  // + 13 + 6 = 21 (`15`), the change 2 + 21 = 23 (`17`). With 2 bytes for the height and 2 for the
  // change's own header that makes 27. The empty config and configuration number 0 add nothing.
  EXPECT_EQ(to_hex(start_bytes), to_hex(hex("080c12171a150a0d12047661736b1a05312e302e3012047661736b")));
  EXPECT_EQ(start_bytes.size(), 27u);
  EXPECT_EQ(tarvel_merkledb::object_hash(start).to_hex(),
            "453030df20d46d438bbd90cc636a083e30f3a42d58e63495c325c99f2f482836");
  EXPECT_EQ(read<ConfigPropose>(start_bytes), start);

  const ConfigVote vote{tarvel_merkledb::object_hash(propose)};
  // A hash is a message of its own around the raw bytes, hence two headers: 34 bytes outside
  // (`22`), 32 inside (`20`).
  Bytes vote_bytes = hex("0a 22 0a 20");
  const auto h = vote.propose_hash.as_slice();
  vote_bytes.insert(vote_bytes.end(), h.begin(), h.end());
  EXPECT_EQ(tarvel_merkledb::to_bytes(vote), vote_bytes);
  EXPECT_EQ(read<ConfigVote>(vote_bytes), vote);
  // Both lengths are patched to match the data, so the message stays well formed and the hash size
  // is the sole reason to refuse it. For 31 the outer length is 33 and the buffer 4 + 31 = 35
  // bytes.
  for (std::size_t len : {31u, 33u}) {
    Bytes wrong = hex("0a 22 0a 20");
    wrong[1] = static_cast<std::uint8_t>(len + 2);
    wrong[3] = static_cast<std::uint8_t>(len);
    wrong.resize(4 + len, 7);
    EXPECT_EQ(read<ConfigVote>(wrong), std::unexpected(std::string("Wrong Hash size"))) << len;
  }
  // An absent hash counts as one of zero bytes and is refused; it does not become the zero hash.
  EXPECT_EQ(read<ConfigVote>({}), std::unexpected(std::string("Wrong Hash size")));
}

TEST(SupervisorRecords, ConfigAndStateVectors) {
  // `Simple` is number 0, which is not written, so the empty value is a complete config.
  EXPECT_EQ(tarvel_merkledb::to_bytes(SupervisorConfig{Mode::Simple}), Bytes{});
  EXPECT_EQ(tarvel_merkledb::to_bytes(SupervisorConfig{Mode::Decentralized}), hex("08 01"));
  EXPECT_EQ(read<SupervisorConfig>({}), SupervisorConfig{Mode::Simple});
  EXPECT_EQ(read<SupervisorConfig>(hex("08 01")), SupervisorConfig{Mode::Decentralized});
  // An undeclared mode number: the message keeps it, the record does not.
  EXPECT_EQ(read<SupervisorConfig>(hex("08 05")), SupervisorConfig{Mode::Simple});
  EXPECT_EQ(tarvel_proto::encode(tarvel_proto::decode<pb::tarvel::supervisor::Config>(hex("08 05")).value()).value(),
            hex("08 05"));
  // Storing the record again therefore loses the 5: what was `08 05` is written as no bytes.
  EXPECT_EQ(tarvel_merkledb::to_bytes(read<SupervisorConfig>(hex("08 05")).value()), Bytes{});
  // An undeclared number does not displace a declared one before it: 1 followed by 5 stays
  // `Decentralized`, although 5 alone reads as `Simple`.
  EXPECT_EQ(read<SupervisorConfig>(hex("08 01 08 05")), SupervisorConfig{Mode::Decentralized});
  EXPECT_EQ(tarvel_merkledb::from_bytes<SupervisorConfig>(hex("08 01")), SupervisorConfig{Mode::Decentralized});

  // The states are numbered pending 0, failed 1, timeout 2 and succeed 3; pending, like any zero,
  // takes no bytes.
  EXPECT_EQ(tarvel_merkledb::to_bytes(AsyncEventState::pending()), Bytes{});
  EXPECT_EQ(tarvel_merkledb::to_bytes(AsyncEventState::timeout()), hex("08 02"));
  EXPECT_EQ(tarvel_merkledb::to_bytes(AsyncEventState::succeed()), hex("08 03"));
  EXPECT_EQ(read<AsyncEventState>(hex("08 01")),
            std::unexpected(
                std::string("Protobuf representation of `AsyncEventState` has type `FAIL` but has no cause set")));
  // An empty cause (`12 00`) gets past the check for a missing one and then fails in the
  // conversion of the error itself, so the text differs.
  EXPECT_EQ(read<AsyncEventState>(hex("08 01 12 00")),
            std::unexpected(std::string("No runtime info or no_runtime_id marker")));
  // The type decides the state: with no type the event is pending, and a cause that came along is
  // ignored and not written back.
  EXPECT_EQ(read<AsyncEventState>(hex("12 00")), AsyncEventState::pending());
  EXPECT_EQ(tarvel_merkledb::to_bytes(read<AsyncEventState>(hex("12 00")).value()), Bytes{});
  const auto failed = AsyncEventState::failed(Height{7}, tarvel::ExecutionError(tarvel::ErrorKind::service(3), "x"));
  EXPECT_EQ(read<AsyncEventState>(tarvel_merkledb::to_bytes(failed)), failed);

  const MigrationState state{AsyncEventState::pending(), tarvel::Version::parse("0.1.0").value(), std::nullopt};
  const Bytes state_bytes = tarvel_merkledb::to_bytes(state);
  // The pending state (`0a 00`) and the absent hash (`1a 00`) are written as empty messages, not
  // left out.
  EXPECT_EQ(to_hex(state_bytes), to_hex(hex("0a 00 12 05 30 2e 31 2e 30 1a 00")));
  EXPECT_EQ(read<MigrationState>(state_bytes), state);
  EXPECT_EQ(read<MigrationState>(hex("0a 00 12 00 1a 00")), std::unexpected(empty_version_error()));
  // Absence is marked by the empty inner message, not by zero bytes: 32 zeros under `1a 22 0a 20`
  // read as a hash that is present.
  Bytes zero_hash = hex("0a 00 12 05 30 2e 31 2e 30 1a 22 0a 20");
  zero_hash.resize(zero_hash.size() + 32, 0);
  auto with_hash = read<MigrationState>(zero_hash);
  ASSERT_TRUE(with_hash.has_value());
  EXPECT_EQ(with_hash->reference_state_hash, Hash::zero());
  // Just two lengths are accepted for the optional hash, none and 32; a single byte is an error
  // and does not fall back to no hash.
  EXPECT_EQ(read<MigrationState>(hex("0a 00 12 05 30 2e 31 2e 30 1a 03 0a 01 01")),
            std::unexpected(std::string("Wrong Hash size")));
}

TEST(SupervisorRecords, RequestVectorsAndKeys) {
  const auto request = foo_request();
  const Bytes bytes = tarvel_merkledb::to_bytes(request);
  // The artifact takes 5 bytes for the name and 7 for the version, 12 in all (`0c`); its 2-byte
  // header and the deadline `18 0a` bring the request to 16.
  EXPECT_EQ(to_hex(bytes), to_hex(hex("0a 0c 12 03 66 6f 6f 1a 05 31 2e 30 2e 30 18 0a")));
  using Key = tarvel_merkledb::KeyCodec<DeployRequest>;
  EXPECT_EQ(Key::size(request), 16u);
  EXPECT_EQ(tarvel_merkledb::key_bytes(request), bytes);
  EXPECT_EQ(tarvel_merkledb::object_hash(request).to_hex(),
            "c8614fe2dbadcf93416ec35ef16d15f06da3a4ce3a40e97d52159a6bdd3fa7f7");
  const auto seeded = foo_request(1);
  Bytes seeded_bytes = bytes;
  // Field 4 with value 1. The seed is part of the key, so two requests for the same artifact and
  // deadline can be told apart by it.
  seeded_bytes.push_back(0x20);
  seeded_bytes.push_back(0x01);
  EXPECT_EQ(tarvel_merkledb::to_bytes(seeded), seeded_bytes);
  EXPECT_EQ(tarvel_merkledb::object_hash(seeded).to_hex(),
            "ced04f663c0bcf9e9a74acb4bbe3a57c138713d99c88ceff75da49aa3858dabb");
  EXPECT_NE(tarvel_merkledb::key_bytes(seeded), tarvel_merkledb::key_bytes(request));
  EXPECT_EQ(read<DeployRequest>(bytes), request);

  const MigrationRequest migration{artifact("foo", "2.0.0"), "foo", Height{10}, 0};
  // 14 bytes of artifact with its header, 5 of service name and 2 of deadline make 21; the 20-byte
  // buffer further down is thus one short.
  const Bytes migration_bytes = tarvel_merkledb::to_bytes(migration);
  EXPECT_EQ(to_hex(migration_bytes), to_hex(hex("0a0c1203666f6f1a05322e302e301203666f6f180a")));
  EXPECT_EQ(migration_bytes.size(), 21u);
  EXPECT_EQ(tarvel_merkledb::object_hash(migration).to_hex(),
            "3dbf3ed6a07a788a320c7a871f5b1b953fbed0b56ddb7e89c69222bf0974555d");
  EXPECT_EQ(tarvel_merkledb::key_bytes(migration), migration_bytes);

  // A key is written into exactly `size()` bytes; one byte off either way stops.
  for (std::size_t len : {15u, 17u}) {
    Bytes buffer(len);
    EXPECT_THROW(Key::write(request, buffer), tarvel::Panic) << len;
  }
  Bytes exact(16);
  EXPECT_EQ(Key::write(request, exact), 16u);
  EXPECT_EQ(exact, bytes);
  Bytes migration_buffer(20);
  EXPECT_THROW(tarvel_merkledb::KeyCodec<MigrationRequest>::write(migration, migration_buffer), tarvel::Panic);

  // Received bytes with an unknown field, out of order: the record's own
  // bytes, not the received ones, make its key and hash.
  const Bytes received = hex("18 0a 28 01 0a 0c 12 03 66 6f 6f 1a 05 31 2e 30 2e 30");
  // `28 01` is field 5, which the record has no place for, and the deadline comes before the
  // artifact. Parsing drops the first and writing restores field order, so both forms of the
  // request meet at one key.
  auto parsed = read<DeployRequest>(received);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, request);
  EXPECT_EQ(tarvel_merkledb::key_bytes(*parsed), bytes);
  EXPECT_EQ(tarvel_merkledb::object_hash(*parsed), tarvel_crypto::hash(bytes));
  EXPECT_NE(tarvel_merkledb::object_hash(*parsed), tarvel_crypto::hash(received));
}

TEST(SupervisorRecords, ConversionEdgeCases) {
  const std::string no_version = empty_version_error();
  const std::string variants = "Invalid Protobuf for `MigrationStatus`: neither of variants is specified";
  // Each row wraps its conversion in a closure, since the record types differ and one table has to
  // hold them all.
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> convert;
    std::optional<std::string> error;  // none: converts
  };
  // Drops the converted record and keeps the error text, giving every row the same result type.
  auto as_void = [](auto result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Of an artifact the version alone is checked: an empty name and `21 3f 20` both convert. One
  // bad change fails the whole proposal: in `12 02 22 00 12 00` the first is a valid stop of
  // instance 0, the second has no member. Errors from nested records, such as a key of zero bytes
  // inside the consensus config, come out with their text unchanged.
  const std::vector<Case> cases = {
      {"deploy request without artifact", [&] { return as_void(read<DeployRequest>(hex("18 0a"))); }, no_version},
      {"migration request without artifact", [&] { return as_void(read<MigrationRequest>(hex("12 01 61"))); },
       no_version},
      {"start without artifact", [&] { return as_void(read<ConfigPropose>(hex("12 02 1a 00"))); }, no_version},
      {"unload without artifact", [&] { return as_void(read<ConfigPropose>(hex("12 02 3a 00"))); }, no_version},
      {"artifact with an empty name converts",
       [&] { return as_void(read<DeployRequest>(hex("0a 07 1a 05 31 2e 30 2e 30"))); }, std::nullopt},
      {"artifact with an odd name converts",
       [&] { return as_void(read<DeployRequest>(hex("0a 0c 12 03 21 3f 20 1a 05 31 2e 30 2e 30"))); }, std::nullopt},
      {"deploy result without request", [&] { return as_void(read<DeployResult>({})); }, no_version},
      {"change without member", [&] { return as_void(read<ConfigPropose>(hex("12 00"))); },
       "Failed to decode #name from protobuf"},
      {"second change without member", [&] { return as_void(read<ConfigPropose>(hex("12 02 22 00 12 00"))); },
       "Failed to decode #name from protobuf"},
      {"consensus with a short key", [&] { return as_void(read<ConfigPropose>(hex("12 08 0a 06 0a 04 0a 02 0a 00"))); },
       "Wrong PublicKey size"},
      {"empty consensus converts", [&] { return as_void(read<ConfigPropose>(hex("12 02 0a 00"))); }, std::nullopt},
      {"migration result without status",
       [&] { return as_void(read<MigrationResult>(hex("0a 0c 0a 07 1a 05 31 2e 30 2e 30 12 01 61"))); }, variants},
      {"migration result with a short hash",
       [&] { return as_void(read<MigrationResult>(hex("0a 09 0a 07 1a 05 31 2e 30 2e 30 12 05 0a 03 0a 01 01"))); },
       "Wrong Hash size"},
      {"migration result with an error text",
       [&] { return as_void(read<MigrationResult>(hex("0a 09 0a 07 1a 05 31 2e 30 2e 30 12 03 12 01 78"))); },
       std::nullopt},
      {"proposal with hash but no hash", [&] { return as_void(read<ConfigProposalWithHash>({})); }, "Wrong Hash size"},
      {"empty migration state", [&] { return as_void(read<MigrationState>({})); }, no_version},
  };
  for (const auto& c : cases) {
    auto r = c.convert();
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.name;
    } else {
      // The message after `<<` is evaluated only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    }
  }

  // A result without `result` is success; an error text is the failed outcome.
  Bytes result_bytes = hex("0a 10");
  // The `10` in the prefix is 16, the encoded size of `foo_request()`; a change to that record
  // needs a new prefix.
  const Bytes request_bytes = tarvel_merkledb::to_bytes(foo_request());
  result_bytes.insert(result_bytes.end(), request_bytes.begin(), request_bytes.end());
  auto result = read<DeployResult>(result_bytes);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->result.result.has_value());
  EXPECT_EQ(result->request, foo_request());
  // Inside the status (`12 03`), member 2 is the error text, here the one byte `78`, "x"; member 1
  // would be the hash.
  auto migration_result = read<MigrationResult>(hex("0a 09 0a 07 1a 05 31 2e 30 2e 30 12 03 12 01 78"));
  EXPECT_EQ(migration_result->status.result, std::unexpected(std::string("x")));
  // Sub-messages are always written: a result of a success writes both.
  EXPECT_EQ(to_hex(tarvel_merkledb::to_bytes(DeployResult{foo_request(), {}})).substr(0, 5), "0a 10");

  // Nothing ties a proposal's hash to the proposal.
  const ConfigProposalWithHash mismatched{hash_of(9), first_proposal()};
  EXPECT_EQ(read<ConfigProposalWithHash>(tarvel_merkledb::to_bytes(mismatched)), mismatched);

  // `update` replaces the state and version and keeps a recorded hash.
  MigrationState state{AsyncEventState::pending(), tarvel::Version::parse("0.1.0").value(), hash_of(4)};
  state.update(AsyncEventState::succeed(), tarvel::Version::parse("0.2.0").value());
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(state, (MigrationState{AsyncEventState::succeed(), tarvel::Version::parse("0.2.0").value(), hash_of(4)}));
}

TEST(SupervisorRecords, ModeTexts) {
  EXPECT_EQ(mode_from_str("simple"), Mode::Simple);
  EXPECT_EQ(mode_from_str("decentralized"), Mode::Decentralized);
  // Matching is exact: letter case, surrounding spaces and spelling all count, and nothing is
  // trimmed.
  for (const char* text : {"", "Simple", " simple", "simple ", "decentralised"}) {
    auto r = mode_from_str(text);
    // Must stop the test here, because the next line calls `error()`, which needs a failed result.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(),
              "Invalid supervisor mode: " + std::string(text) + ". Should be 'simple' or 'decentralized'");
  }
  EXPECT_EQ(mode_from_str("").error().message(), "Invalid supervisor mode: . Should be 'simple' or 'decentralized'");
  EXPECT_EQ(to_string(Mode::Decentralized), "decentralized");
  // The debug text is capitalised and is not valid input: "Simple" is among the texts refused
  // above.
  EXPECT_EQ(debug_string(Mode::Simple), "Simple");
  EXPECT_EQ(debug_string(Mode::Decentralized), "Decentralized");
}

TEST(SupervisorRecords, DebugTexts) {
  // The name is printed in quotes and the version without them.
  const std::string foo = "ArtifactId { runtime_id: 0, name: \"foo\", version: 1.0.0 }";
  DeployRequest request = foo_request(2);
  request.spec = {1, 2};
  EXPECT_EQ(request.debug_string(),
            "DeployRequest { artifact: " + foo + ", spec: [1, 2], deadline_height: Height(10), seed: 2 }");
  EXPECT_EQ((MigrationRequest{artifact("foo", "1.0.0"), "s", Height{3}, 0}).debug_string(),
            "MigrationRequest { new_artifact: " + foo + ", service: \"s\", deadline_height: Height(3), seed: 0 }");
  // The outer name is the kind of change, which need not equal the record's: a `ServiceConfig`
  // prints under `Service`. The consensus row builds its inner text with the library's own
  // function, so it checks the wrapping alone. The text of `StopService` is checked in
  // `ProposalVectors`.
  const std::vector<std::pair<ConfigChange, std::string>> changes = {
      {ConfigChange{ServiceConfig{1, {7}}}, "Service(ServiceConfig { instance_id: 1, params: [7] })"},
      {ConfigChange{StartService{artifact("foo", "1.0.0"), "x", {}}},
       "StartService(StartService { artifact: " + foo + ", name: \"x\", config: [] })"},
      {ConfigChange{ResumeService{2, {}}}, "ResumeService(ResumeService { instance_id: 2, params: [] })"},
      {ConfigChange{FreezeService{4}}, "FreezeService(FreezeService { instance_id: 4 })"},
      {ConfigChange{UnloadArtifact{artifact("foo", "1.0.0")}},
       "UnloadArtifact(UnloadArtifact { artifact_id: " + foo + " })"},
      {ConfigChange{tarvel::ConsensusConfig{}}, "Consensus(" + tarvel::debug_string(tarvel::ConsensusConfig{}) + ")"},
  };
  for (const auto& [change, text] : changes) EXPECT_EQ(change.debug_string(), text);
}

}  // namespace
}  // namespace tarvel_supervisor
