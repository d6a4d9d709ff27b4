/*
 * Exercises the crypto value types through their public interface: hashing, signing, hex parsing,
 * ordering, wiping of secrets, and the text, JSON and TOML forms. Inputs are fixed or derived from
 * a small number, so results repeat from run to run. The helpers at the top build byte views and
 * seeds, and one template applies the same hex cases to five types. The wiping tests read objects
 * after a move or after destruction, which is why they hold on to the source object or its
 * storage.
 */
#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/init.h"
#include "tarvel_records/records.h"

namespace {

using namespace tarvel_crypto;

// The view borrows the text, so the text must live until the call using it has finished.
ByteSpan text_bytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Bytes step by 7 and wrap at 256: seed_of(3) starts 3, 10, 17. The 32 values are all different,
// so at most one is zero and a wiped seed cannot be mistaken for a live one.
Seed seed_of(std::uint8_t first) {
  std::array<std::uint8_t, SEED_LENGTH> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + 7 * i);
  return Seed(bytes);
}

bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Hashing, KnownVectorsAndStreams) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(hash({}).to_hex(), empty);
  // A stream that was given no data must agree with the one-shot hash of an empty input.
  EXPECT_EQ(HashStream().hash(), hash({}));

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const Hash streamed = HashStream().update(text_bytes("ab")).update(text_bytes("c")).hash();
  EXPECT_EQ(streamed.to_hex(), abc);
  EXPECT_EQ(streamed, hash(text_bytes("abc")));

  // Chunks of every split of a longer input give the digest of the whole.
  std::string input(300, '\0');
  // Multiplying by 31 varies neighbouring bytes, and the narrowing to char also brings in values
  // with the top bit set.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31);
  const Hash whole = hash(text_bytes(input));
  // Cuts 0 and 300 make one of the two updates empty; 63, 64 and 65 put the join just before, on
  // and just after 64 bytes.
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 200u, 300u}) {
    HashStream stream;
    stream.update(text_bytes(std::string_view(input).substr(0, cut)));
    stream.update(text_bytes(std::string_view(input).substr(cut)));
    // The digest is taken from an rvalue stream, so each cut starts with a fresh one.
    EXPECT_EQ(std::move(stream).hash(), whole) << cut;
  }
}

TEST(Values, FromSliceTakesExactlyTheSize) {
  const Bytes bytes64(64, 0xab);
  // One byte short, one byte over, and empty.
  for (std::size_t n : {31u, 33u, 0u}) {
    EXPECT_FALSE(Hash::from_slice(ByteSpan(bytes64).first(n)));
    EXPECT_FALSE(PublicKey::from_slice(ByteSpan(bytes64).first(n)));
  }
  EXPECT_FALSE(Signature::from_slice(ByteSpan(bytes64).first(63)));
  // A bare 32-byte seed is not accepted as a secret key, which takes 64 bytes.
  EXPECT_FALSE(SecretKey::from_slice(ByteSpan(bytes64).first(32)));

  const auto h = Hash::from_slice(ByteSpan(bytes64).first(32));
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::ranges::equal(h->as_bytes(), ByteSpan(bytes64).first(32)));
  ASSERT_TRUE(Signature::from_slice(bytes64));
  EXPECT_TRUE(std::ranges::equal(Signature::from_slice(bytes64)->as_slice(), bytes64));
  EXPECT_TRUE(std::ranges::equal(SecretKey::from_slice(bytes64)->as_slice(), bytes64));

  // Default construction gives zero bytes, not indeterminate ones.
  EXPECT_EQ(Hash(), Hash::zero());
  const PublicKey zero_key;
  const Seed zero_seed;
  EXPECT_TRUE(all_zero(zero_key.as_slice()));
  EXPECT_TRUE(all_zero(zero_seed.as_slice()));
}

// The hex parser, for every type of each size.
template <typename T>
void check_hex_parsing(std::size_t size) {
  // For size 32 this is 62 letters plus "0f", 64 digits in all. The letters make upper and lower
  // case differ, and the last byte has a leading zero that encoding must keep.
  const std::string lower = std::string(size * 2 - 2, 'a') + "0f";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto from_lower = T::from_hex(lower);
  auto from_upper = T::from_hex(upper);
  ASSERT_TRUE(from_lower);
  ASSERT_TRUE(from_upper);
  EXPECT_TRUE(*from_lower == *from_upper);
  EXPECT_EQ(hex_encode(from_upper->as_slice()), lower);

  struct Case {
    std::string text;
    HexError error;
  };
  // Each text is meant to break one rule. Replacing a character keeps the length even, so the
  // digit check is reached, and the wrong-length texts hold whole bytes of valid digits: for size
  // 32, dropping two digits leaves 62 and reports 31.
  const Case cases[] = {
      {lower.substr(1), {.kind = HexError::Kind::OddLength}},
      {"zz" + lower.substr(2), {.kind = HexError::Kind::InvalidCharacter, .character = 'z', .position = 0}},
      {lower.substr(0, 10) + "g" + lower.substr(11),
       {.kind = HexError::Kind::InvalidCharacter, .character = 'g', .position = 10}},
      {lower.substr(2), {.kind = HexError::Kind::InvalidLength, .expected = size, .actual = size - 1}},
      {lower + "00", {.kind = HexError::Kind::InvalidLength, .expected = size, .actual = size + 1}},
      {"", {.kind = HexError::Kind::InvalidLength, .expected = size, .actual = 0}},
  };
  for (const auto& c : cases) {
    auto parsed = T::from_hex(c.text);
    // Stops before error() is read, since that is undefined on a result holding a value.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Hex, ParsingTellsTheFailuresApartForEveryType) {
  check_hex_parsing<Hash>(32);
  check_hex_parsing<PublicKey>(32);
  check_hex_parsing<Seed>(32);
  check_hex_parsing<Signature>(64);
  check_hex_parsing<SecretKey>(64);
}

TEST(Hex, CodecAndMessages) {
  // 0x00 needs both its zero digits, while 0x7f and 0x80 lie on either side of the sign bit.
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x7f, 0x80, 0xff}), "007f80ff");
  EXPECT_EQ(hex_decode("007F80fF").value(), (Bytes{0x00, 0x7f, 0x80, 0xff}));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
  EXPECT_EQ(hex_decode("abc").error().message(), "odd number of hex digits");
  // Four characters pass the parity test, so the 'x' itself is reported: a "0x" prefix is not
  // skipped.
  EXPECT_EQ(hex_decode("0x12").error().message(), "invalid hex character 'x' at position 1");
  EXPECT_EQ(hex_decode("\n0").error().message(), "invalid hex character '\\x0a' at position 0");
  // The length error needs a type with a fixed size; hex_decode accepts any whole number of bytes.
  EXPECT_EQ(Hash::from_hex("00").error().message(), "invalid hex length: expected 32 bytes, got 1");
}

TEST(Values, OrderIsUnsignedBytesFirstMostSignificant) {
  std::array<std::uint8_t, 32> low{}, high{};
  // Compared as signed chars these would be 127 and -128, and the order would come out reversed.
  low[0] = 0x7f;
  high[0] = 0x80;
  EXPECT_LT(Hash(low), Hash(high));
  EXPECT_LT(PublicKey(low), PublicKey(high));
  // Both arrays now start with 0x80 and differ in the last byte alone, so `low` becomes the larger
  // despite its name.
  low[0] = high[0];
  low[31] = 1;
  EXPECT_LT(Hash(high), Hash(low));  // equal prefix: the later byte decides
  EXPECT_NE(Hash(high), Hash(low));

  std::set<Hash> ordered{Hash(low), Hash(high), Hash::zero()};
  EXPECT_EQ(*ordered.begin(), Hash::zero());
  // Three insertions leave two keys, which needs equal keys to have equal hash values as well as
  // to compare equal.
  std::unordered_set<PublicKey> keys{PublicKey(low), PublicKey(high), PublicKey(low)};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(Signing, KeyPairsAreDeterministicAndSignaturesCheck) {
  const Seed seed = seed_of(3);
  const KeyPair pair = KeyPair::from_seed(seed);
  EXPECT_EQ(pair, KeyPair::from_seed(seed));
  // A secret key is laid out as the seed followed by the public key, 32 bytes each.
  EXPECT_TRUE(std::ranges::equal(pair.secret_key().as_slice().first(32), seed.as_slice()));
  EXPECT_TRUE(std::ranges::equal(pair.secret_key().as_slice().last(32), pair.public_key().as_bytes()));

  const Bytes data = {1, 2, 3, 4, 5};
  const Signature signature = sign(data, pair.secret_key());
  EXPECT_TRUE(verify(signature, data, pair.public_key()));

  Bytes changed_data = data;
  // One flipped bit, turning 3 into 2, must be enough to fail verification; the next checks change
  // the key and then the signature.
  changed_data[2] ^= 0x01;
  EXPECT_FALSE(verify(signature, changed_data, pair.public_key()));
  EXPECT_FALSE(verify(signature, data, KeyPair::from_seed(seed_of(4)).public_key()));
  Bytes changed_signature(signature.as_slice().begin(), signature.as_slice().end());
  changed_signature[10] ^= 0x40;
  // Dereferencing is fine because the length is still 64: from_slice checks size, and it is verify
  // that must refuse the content.
  EXPECT_FALSE(verify(*Signature::from_slice(changed_signature), data, pair.public_key()));
}

TEST(Secrets, MovedFromSecretsAreWiped) {
  const KeyPair pair = KeyPair::from_seed(seed_of(9));
  // The pair is const, so this is a copy, and moving from it leaves the pair intact.
  SecretKey key = pair.secret_key();
  EXPECT_FALSE(all_zero(key.as_slice()));
  SecretKey taken = std::move(key);
  EXPECT_TRUE(all_zero(key.as_slice()));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(all_zero(taken.as_slice()));

  Seed seed = seed_of(1);
  Seed other;
  // Covers move assignment, where the key above covered move construction.
  other = std::move(seed);
  EXPECT_TRUE(all_zero(seed.as_slice()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(other, seed_of(1));
}

TEST(Secrets, ScratchBuffersAreWipedWhenReleased) {
  // Built in storage the test owns, so the bytes can be read after release.
  alignas(SecretBuffer<48>) std::array<std::uint8_t, sizeof(SecretBuffer<48>)> storage{};
  // Placement new ties the buffer to the array, whose lifetime continues after the buffer's
  // destructor has run.
  auto* buffer = new (storage.data()) SecretBuffer<48>;
  EXPECT_TRUE(all_zero(buffer->bytes));
  // A nonzero fill is needed for the final check to show that the destructor cleared something.
  buffer->bytes.fill(0xa5);
  EXPECT_EQ(buffer->data(), buffer->bytes.data());
  // Ends the object without freeing its memory.
  buffer->~SecretBuffer();
  EXPECT_TRUE(all_zero(storage));
}

TEST(Texts, DebugAndDisplayForms) {
  EXPECT_EQ(debug_string(Hash::zero()), "Hash(\"00000000...\")");
  // The fifth byte is nonzero yet missing from the expected text, which shows the cut after four.
  std::array<std::uint8_t, 32> bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(debug_string(PublicKey(bytes)), "PublicKey(\"01020304...\")");
  EXPECT_EQ(fmt::format("{}", PublicKey(bytes)), PublicKey(bytes).to_hex());
  EXPECT_EQ(fmt::format("{}", Hash(bytes)), hex_encode(bytes));

  const Seed seed = seed_of(0xa0);
  const KeyPair pair = KeyPair::from_seed(seed);
  const std::string pair_text = debug_string(pair);
  EXPECT_EQ(pair_text, "KeyPair { public_key: " + debug_string(pair.public_key()) +
                           ", secret_key: " + debug_string(pair.secret_key()) + " }");
  const std::string seed_hex = hex_encode(seed.as_slice());
  // Slides a two-byte window over the seed one byte at a time and requires that no window appears
  // in the texts. The pair's text also shows the start of the public key, so another seed could
  // produce a match by chance.
  for (const std::string& text : {pair_text, debug_string(pair.secret_key()), debug_string(seed)}) {
    for (std::size_t i = 0; i + 4 <= seed_hex.size(); i += 2) {
      EXPECT_EQ(text.find(seed_hex.substr(i, 4)), std::string::npos) << text;
    }
  }
}

// Gives the hash a member name, because a TOML document is a table and cannot be a bare string.
struct Holder {
  Hash value;
};

// The second argument carries no data; its type selects the overload for the wanted result.
tarvel_records::Result<Holder> read_value(const tarvel_records::Node& node, std::type_identity<Holder>) {
  static const auto fields = tarvel_records::Fields<Holder>("Holder").required("value", &Holder::value);
  return fields.read(node);
}

TEST(Texts, ReadFromJsonAndTomlStrings) {
  const std::string lower = "00ff" + std::string(60, 'a');
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    std::string value;  // as written in the document
    std::string error;  // empty: reads to `lower`
  };
  // Appending instead of `"\"" + std::string` sidesteps a false -Wrestrict
  // that g++ 12 reports for that operator at -O3.
  const auto quoted = [](std::string_view text) {
    std::string out = "\"";
    out.append(text).push_back('"');
    return out;
  };
  // The quoted forms and the bare 5 are valid in both JSON and TOML, so one table serves both. An
  // odd digit count and a hash one byte short share one message here, unlike the separate kinds
  // from_hex reports.
  const Case cases[] = {
      {quoted(lower), ""},
      {quoted(upper), ""},
      {"\"ABC\"", "Invalid hex"},
      {quoted(lower.substr(2)), "Invalid hex"},
      {"5", "invalid type: integer `5`, expected expecting str."},
  };
  for (const auto& c : cases) {
    auto json = tarvel_records::from_json<Holder>("{\"value\": " + c.value + "}");
    auto toml = tarvel_records::from_toml<Holder>("value = " + c.value + "\n");
    for (const auto* result : {&json, &toml}) {
      if (c.error.empty()) {
        ASSERT_TRUE(*result) << result->error().full_message();
        EXPECT_EQ((*result)->value.to_hex(), lower);
      } else {
        ASSERT_FALSE(*result) << c.value;
        EXPECT_EQ(result->error().message(), c.error);
      }
    }
  }
  // A JSON document may be a bare string, so the seed is read without a holder.
  auto seed = tarvel_records::from_json<Seed>(quoted(lower));
  ASSERT_TRUE(seed);
  EXPECT_EQ(hex_encode(seed->as_slice()), lower);
}

TEST(Texts, WrittenToJsonAsLowerCaseHex) {
  const Hash h = hash(text_bytes("abc"));
  // Pairs starting with a string make nlohmann build an object rather than an array.
  nlohmann::json json = {{"hash", h}, {"key", PublicKey()}};
  EXPECT_EQ(json["hash"], h.to_hex());
  EXPECT_EQ(json["key"], std::string(64, '0'));
  const KeyPair pair = KeyPair::from_seed(seed_of(2));
  const Signature signature = sign({}, pair.secret_key());
  EXPECT_EQ(nlohmann::json(signature), hex_encode(signature.as_slice()));
}

TEST(Init, RepeatedCallsAreHarmless) {
  init();
  // The second call takes the already-initialised path, after which hashing must still work.
  init();
  EXPECT_EQ(hash({}).to_hex().size(), 64u);
}

}  // namespace
