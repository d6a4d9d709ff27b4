#pragma once
// The project's Noise engine: the cipher state, the symmetric state and a
// handshake state for the one pattern the node speaks, XK, with the
// transport state that a finished handshake splits into.
//
// Every primitive comes from a `CryptoResolver` by the names in the protocol
// name. The objects here are single-owner state machines: one connection
// task drives them, from one thread at a time. A handshake that failed once
// refuses every later call. Chaining keys, cipher keys and Diffie-Hellman
// outputs are wiped when replaced or released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel_node/transport/noise/provider.h"

namespace tarvel_node {

inline constexpr std::string_view XK_PROTOCOL_NAME = "Noise_XK_25519_ChaChaPoly_SHA256";
// The largest Noise message, handshake or transport.
inline constexpr std::size_t NOISE_MAX_MESSAGE_LEN = 65535;
inline constexpr std::size_t NOISE_TAG_LEN = 16;
// The largest payload of one transport message.
inline constexpr std::size_t NOISE_MAX_PAYLOAD_LEN = NOISE_MAX_MESSAGE_LEN - NOISE_TAG_LEN;

// A failure of the engine, as a peer's bytes or a wrong call can cause it.
struct XkError {
  enum class Kind {
    Dh,              // the Diffie-Hellman function refused the remote key
    Decrypt,         // a ciphertext did not open
    NonceExhausted,  // a cipher state used its last nonce
    TooShort,        // a received message lacks bytes the pattern needs
    TooLong,         // a message or payload beyond the Noise limit
    OutOfTurn,       // not this side's turn, or the handshake ended or failed
  };
  Kind kind;

  std::string_view message() const;
  bool operator==(const XkError&) const = default;
};

// The parts of a protocol name "Noise_<pattern>_<dh>_<cipher>_<hash>".
struct NoiseParams {
  std::string pattern;
  std::string dh;
  std::string cipher;
  std::string hash;

  // Nothing when the text does not have that shape.
  static std::optional<NoiseParams> parse(std::string_view protocol_name);
  bool operator==(const NoiseParams&) const = default;
};

// A cipher with its own has-key flag and 64-bit nonce. Without a key,
// encrypting and decrypting copy the bytes unchanged.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(std::unique_ptr<NoiseCipher> cipher) : cipher_(std::move(cipher)) {}

  // Sets the first 32 bytes of `key` as the key and the nonce to 0.
  void initialize_key(ByteSpan key);
  bool has_key() const { return has_key_; }
  // The nonce the next call uses.
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }

  // Writes the ciphertext of `plaintext` into `out`; its length. The nonce
  // 2^64 - 1 is never used: the state is exhausted before it.
  std::expected<std::size_t, XkError> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, MutableByteSpan out);
  // Writes the plaintext into `out`; its length. A failed decryption leaves
  // the nonce as it was.
  std::expected<std::size_t, XkError> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, MutableByteSpan out);

 private:
  std::unique_ptr<NoiseCipher> cipher_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// The chaining key, the handshake hash and the handshake's cipher state.
class SymmetricState {
 public:
  static constexpr std::size_t HASH_LEN = 32;

  // Starts from `protocol_name`: the name itself when it has at most 32
  // bytes (zero-padded), else its hash. `hash` must give 32-byte digests.
  SymmetricState(std::string_view protocol_name, std::unique_ptr<NoiseHash> hash,
                 std::unique_ptr<NoiseCipher> cipher);
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  ~SymmetricState();

  // ck, k = HKDF(ck, ikm); the cipher state takes k.
  void mix_key(ByteSpan input_key_material);
  // h = HASH(h ‖ data).
  void mix_hash(ByteSpan data);
  // Encrypts with h as associated data, then mixes the ciphertext into h.
  std::expected<std::size_t, XkError> encrypt_and_hash(ByteSpan plaintext, MutableByteSpan out);
  // Decrypts with h as associated data, then mixes the ciphertext into h.
  std::expected<std::size_t, XkError> decrypt_and_hash(ByteSpan ciphertext, MutableByteSpan out);
  // The two transport cipher states from HKDF(ck, ""), keyed into the given
  // ciphers in that order.
  std::pair<CipherState, CipherState> split(std::unique_ptr<NoiseCipher> first, std::unique_ptr<NoiseCipher> second);

  bool has_key() const { return cipher_.has_key(); }
  ByteSpan handshake_hash() const& { return h_; }
  ByteSpan chaining_key() const& { return ck_; }

 private:
  // HKDF with two outputs, written into `out1` and `out2`.
  void hkdf(ByteSpan input_key_material, MutableByteSpan out1, MutableByteSpan out2);

  std::unique_ptr<NoiseHash> hash_;
  CipherState cipher_;
  std::array<std::uint8_t, HASH_LEN> ck_{};
  std::array<std::uint8_t, HASH_LEN> h_{};
};

// The sending direction of an established session.
class XkSendState {
 public:
  explicit XkSendState(CipherState cipher) : cipher_(std::move(cipher)) {}

  // Encrypts a payload of at most 65519 bytes into `out`; its length.
  std::expected<std::size_t, XkError> write_message(ByteSpan payload, MutableByteSpan out);
  std::uint64_t nonce() const { return cipher_.nonce(); }

 private:
  CipherState cipher_;
};

// The receiving direction of an established session.
class XkReceiveState {
 public:
  explicit XkReceiveState(CipherState cipher) : cipher_(std::move(cipher)) {}

  // Decrypts a message of at most 65535 bytes into `out`; its length.
  std::expected<std::size_t, XkError> read_message(ByteSpan message, MutableByteSpan out);
  std::uint64_t nonce() const { return cipher_.nonce(); }

 private:
  CipherState cipher_;
};

// An established session: one cipher state per direction. Never rekeyed.
// The directions share nothing, so they can be split apart and driven by
// two tasks (a connection's reading and writing halves).
class XkTransport {
 public:
  XkTransport(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // Encrypts a payload of at most 65519 bytes into `out`; its length.
  std::expected<std::size_t, XkError> write_message(ByteSpan payload, MutableByteSpan out) {
    return send_.write_message(payload, out);
  }
  // Decrypts a message of at most 65535 bytes into `out`; its length.
  std::expected<std::size_t, XkError> read_message(ByteSpan message, MutableByteSpan out) {
    return receive_.read_message(message, out);
  }

  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }

  XkSendState& sender() & { return send_; }
  XkReceiveState& receiver() & { return receive_; }
  // The two directions apart.
  std::pair<XkSendState, XkReceiveState> split() && { return {std::move(send_), std::move(receive_)}; }

 private:
  XkSendState send_;
  XkReceiveState receive_;
};

// The XK handshake of one side:
//   <- s
//   ...
//   -> e, es
//   <- e, ee
//   -> s, se
class XkHandshake {
 public:
  // Nothing when the resolver lacks a function the protocol name asks for,
  // the name is not an XK name, or a key is not `pub_len` bytes long.
  static std::optional<XkHandshake> initiator(CryptoResolver& resolver, ByteSpan local_private,
                                              ByteSpan remote_public, ByteSpan prologue = {});
  static std::optional<XkHandshake> responder(CryptoResolver& resolver, ByteSpan local_private,
                                              ByteSpan prologue = {});

  XkHandshake(XkHandshake&&) noexcept = default;
  XkHandshake& operator=(XkHandshake&&) noexcept = default;
  ~XkHandshake();

  bool is_initiator() const { return initiator_; }
  // True once all three messages have been written or read.
  bool is_finished() const { return step_ == 3; }
  // Whether the next call should be `write_message`.
  bool is_my_turn() const { return (step_ % 2 == 0) == initiator_; }

  // Writes the next message with `payload` into `out`; its length.
  std::expected<std::size_t, XkError> write_message(ByteSpan payload, MutableByteSpan out);
  // Reads the next message, writing its payload into `out`; the payload's
  // length.
  std::expected<std::size_t, XkError> read_message(ByteSpan message, MutableByteSpan out);

  // The peer's static key, once known (from the start for the initiator).
  std::optional<ByteSpan> remote_static() const&;
  ByteSpan handshake_hash() const& { return symmetric_.handshake_hash(); }
  ByteSpan chaining_key() const& { return symmetric_.chaining_key(); }

  // The transport state; `OutOfTurn` before the handshake is finished.
  std::expected<XkTransport, XkError> into_transport() &&;

 private:
  XkHandshake(bool initiator, SymmetricState symmetric) : initiator_(initiator), symmetric_(std::move(symmetric)) {}
  static std::optional<XkHandshake> build(CryptoResolver& resolver, bool initiator, ByteSpan local_private,
                                          ByteSpan remote_public, ByteSpan prologue);

  // DH(local, remote) mixed into the chaining key.
  std::expected<void, XkError> mix_dh(NoiseDh& local, ByteSpan remote);
  std::expected<std::size_t, XkError> write_step(ByteSpan payload, MutableByteSpan out);
  std::expected<std::size_t, XkError> read_step(ByteSpan message, MutableByteSpan out);

  bool initiator_;
  int step_ = 0;
  bool failed_ = false;
  SymmetricState symmetric_;
  std::unique_ptr<NoiseRandom> random_;
  std::unique_ptr<NoiseDh> s_;
  std::unique_ptr<NoiseDh> e_;
  std::optional<std::array<std::uint8_t, 32>> rs_;
  std::optional<std::array<std::uint8_t, 32>> re_;
  std::unique_ptr<NoiseCipher> split_first_;
  std::unique_ptr<NoiseCipher> split_second_;
};

}  // namespace tarvel_node
