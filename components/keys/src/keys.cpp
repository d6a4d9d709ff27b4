/*
 * Moves a 32-byte master seed between memory and its sealed text on disk, and derives the two key
 * pairs from it. Creation draws a random seed, salt and nonce, turns the passphrase into a box
 * key, seals the seed, writes the file and then derives. Reading goes the other way: it checks the
 * mode, parses the text into records, rebuilds the box, checks the lengths, and only then spends
 * the scrypt work to open it. Both paths end in the same derivation, so a reopened file gives the
 * keys that its creation returned.
 */
#include "tarvel_keys/keys.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarvel_crypto/crypto.h"
#include "tarvel_records/records.h"
#include "tarvel_base/log.h"

namespace tarvel_keys {
namespace {

using tarvel_crypto::Bytes;
using tarvel_crypto::ByteSpan;
using tarvel_crypto::SecretBuffer;

// Both names are written into new files and compared exactly on reading, so changing either one
// makes existing files fail to restore.
constexpr std::string_view KDF_NAME = "scrypt-nacl";
constexpr std::string_view CIPHER_NAME = "xsalsa20-poly1305";
// These two costs apply to new files only. Reading uses the limits stored in the file, so other
// values here leave existing files readable.
constexpr std::uint32_t OPSLIMIT = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;  // 524288
constexpr std::uint32_t MEMLIMIT = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;  // 16777216
// Limits read from a file above these are refused: a damaged or planted file
// must not make every start demand gigabytes or minutes.
constexpr std::uint64_t OPSLIMIT_CEILING = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr std::uint64_t MEMLIMIT_CEILING = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

constexpr std::size_t SEED_SIZE = 32;
constexpr std::size_t SALT_SIZE = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;  // 32
constexpr std::size_t NONCE_SIZE = crypto_secretbox_xsalsa20poly1305_NONCEBYTES;  // 24
constexpr std::size_t TAG_SIZE = crypto_secretbox_xsalsa20poly1305_MACBYTES;      // 16
constexpr std::size_t BOX_KEY_SIZE = crypto_secretbox_xsalsa20poly1305_KEYBYTES;  // 32

constexpr std::string_view RESTORE_FAILED = "Couldn't restore a secret key";
constexpr std::string_view OPEN_FAILED = "Couldn't open an encrypted key";
constexpr std::string_view CREATE_FAILED = "Couldn't create a pw box";
constexpr std::string_view WRONG_SEALED_LENGTH = "Sealed master key must be 32 bytes long";

// Files store these lengths as hex and the derivation takes 32-byte keys, so a library with other
// sizes must stop the build instead of changing the format.
static_assert(SALT_SIZE == 32 && NONCE_SIZE == 24 && TAG_SIZE == 16 && BOX_KEY_SIZE == 32);

// Takes the errno value as an argument, so a caller must save it before a cleanup call such as
// close can overwrite it.
Error os_error(int code) { return Error::os(std::error_code(code, std::system_category())); }

// Fills a 16-byte BLAKE2b salt or personalization field with the label and then zeros: "consensus"
// gives 9 bytes and 7 zeros. A longer label is cut, so two labels with the same first 16 bytes
// would derive the same key.
std::array<std::uint8_t, 16> padded(std::string_view label) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), label.data(), std::min(label.size(), out.size()));
  return out;
}

// Keyed BLAKE2b-256 of the empty message with salt and personalization.
void derive(const std::uint8_t* key, const std::array<std::uint8_t, 16>& salt,
            const std::array<std::uint8_t, 16>& personal, SecretBuffer<32>& out) {
  crypto_generichash_blake2b_salt_personal(out.data(), 32, nullptr, 0, key, 32, salt.data(), personal.data());
}

// Works in two steps. The master seed keys a hash salted with the child's name, and the result
// keys a second hash with a zero salt, which gives the seed of the pair. The child name is all
// that separates the two pairs, and changing any label here changes the public keys of every
// existing file.
tarvel_crypto::KeyPair derive_pair(const tarvel_crypto::Seed& master, std::string_view child_name) {
  SecretBuffer<32> child;
  derive(master.as_slice().data(), padded(child_name), padded("name"), child);
  SecretBuffer<32> seed_bytes;
  derive(child.data(), std::array<std::uint8_t, 16>{}, padded("bytes"), seed_bytes);
  const tarvel_crypto::Seed seed(seed_bytes.bytes);
  return tarvel_crypto::KeyPair::from_seed(seed);
}

void warn_if_empty(ByteSpan passphrase) {
  if (passphrase.empty()) tarvel::target_logger<"tarvel_keys">()->warn("The master key file is protected by an empty passphrase");
}

// Returns false when libsodium fails, for example when it cannot get the memory it needs; the key
// must not be used then. The limits select the scrypt parameters, so opening needs the same values
// that sealing used.
bool scrypt(ByteSpan passphrase, const std::uint8_t* salt, std::uint64_t opslimit, std::uint64_t memlimit,
            SecretBuffer<BOX_KEY_SIZE>& key) {
  // libsodium declares the passphrase non-null; an empty span may have none.
  static constexpr char no_passphrase = 0;
  const char* text = passphrase.empty() ? &no_passphrase : reinterpret_cast<const char*>(passphrase.data());
  return crypto_pwhash_scryptsalsa208sha256(key.data(), key.bytes.size(), text, passphrase.size(), salt, opslimit,
                                            static_cast<std::size_t>(memlimit)) == 0;
}

// The file's TOML text, written by hand to keep the key order fixed.
std::string key_file_text(ByteSpan ciphertext, ByteSpan mac, ByteSpan salt, ByteSpan nonce) {
  using tarvel_crypto::hex_encode;
  // Byte values go in as hex and the limits as plain decimals, so nothing needs TOML escaping. The
  // 32-byte sealed seed becomes 64 digits, and its 16-byte tag is kept apart as 32 more.
  return fmt::format(
      "[key]\n"
      "ciphertext = \"{}\"\n"
      "mac = \"{}\"\n"
      "kdf = \"{}\"\n"
      "cipher = \"{}\"\n"
      "\n"
      "[key.kdfparams]\n"
      "salt = \"{}\"\n"
      "memlimit = {}\n"
      "opslimit = {}\n"
      "\n"
      "[key.cipherparams]\n"
      "iv = \"{}\"\n",
      hex_encode(ciphertext), hex_encode(mac), KDF_NAME, CIPHER_NAME, hex_encode(salt), MEMLIMIT, OPSLIMIT,
      hex_encode(nonce));
}

// Creates `path` exclusively with mode 0600 and writes `text` whole; removes
// the file after any failure once it exists.
std::expected<void, Error> write_new_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Nothing is unlinked on this path: the name may belong to a file that was there before this
  // call.
  if (fd < 0) return std::unexpected(os_error(errno));
  // The code arrives as an argument, so errno is read before close and unlink can change it.
  const auto fail = [&](int code) -> std::expected<void, Error> {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(os_error(code));
  };
  // The umask may have cleared owner bits; the mode must be exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than it was given, so the loop goes on from the count so far.
    // With room for 16 bytes only, the first call can store 16 and the next one then reports the
    // error.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The file is the only place the seed is kept, so write errors that the system delayed must
  // surface before success is reported.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // The helper above is not used here, because a descriptor must not be closed twice even when
  // close reports an error.
  if (closed != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error(code));
  }
  return {};
}

// Reads to the end of the file in blocks of up to 4096 bytes and leaves the descriptor open for
// the caller to close. An interrupted read is repeated; any other error drops the text read so
// far.
std::expected<std::string, Error> read_whole(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The file's records as the reader sees them. The parameter tables are kept
// whole here and interpreted once the KDF and cipher names are known.
struct SealedKey {
  // The two byte fields are decoded from hex but may still have any length. The tag is measured in
  // restore_box, the ciphertext in read_keys_from_file.
  Bytes ciphertext;
  Bytes mac;
  std::string kdf;
  std::string cipher;
  tarvel_records::Node kdfparams;
  tarvel_records::Node cipherparams;
};

// The whole document: one required `key` table, which is why error paths look like
// `key.ciphertext`.
struct EncryptedMasterKey {
  SealedKey key;
};

// The salt stays as text so that restore_box can decode it straight into its fixed-size array. A
// limit that does not fit 32 unsigned bits, such as -1, already fails in the reader.
struct ScryptNaclParams {
  std::string salt;
  std::uint32_t memlimit = 0;
  std::uint32_t opslimit = 0;
};

struct XSalsaParams {
  std::string iv;
};

// Gives undecodable text the message "Invalid hex", to which the reader adds the key and position.
tarvel_records::Result<Bytes> read_hex_bytes(const tarvel_records::Node& node) {
  return tarvel_records::read_string_with<Bytes>(
      node, "expecting str.", [](std::string_view text) -> std::expected<Bytes, std::string> {
        auto bytes = tarvel_crypto::hex_decode(text);
        if (!bytes) return std::unexpected(std::string("Invalid hex"));
        return std::move(*bytes);
      });
}

// Checks only that the node is a table and passes it on unread. Mistakes inside it are therefore
// reported by restore_box, with its fixed text and no position.
tarvel_records::Result<tarvel_records::Node> read_table(const tarvel_records::Node& node) {
  if (node.kind != tarvel_records::Node::Kind::Object) {
    return std::unexpected(tarvel_records::Error::invalid_type(node, "a table"));
  }
  return node;
}

// The second argument carries no value and only selects the overload for the wanted type. The
// field table is built once, on the first call.
tarvel_records::Result<SealedKey> read_value(const tarvel_records::Node& node, std::type_identity<SealedKey>) {
  static const auto fields = tarvel_records::Fields<SealedKey>("SealedKey")
                                 .required("ciphertext", &SealedKey::ciphertext, read_hex_bytes)
                                 .required("mac", &SealedKey::mac, read_hex_bytes)
                                 .required("kdf", &SealedKey::kdf)
                                 .required("cipher", &SealedKey::cipher)
                                 .required("kdfparams", &SealedKey::kdfparams, read_table)
                                 .required("cipherparams", &SealedKey::cipherparams, read_table);
  return fields.read(node);
}

tarvel_records::Result<EncryptedMasterKey> read_value(const tarvel_records::Node& node,
                                                      std::type_identity<EncryptedMasterKey>) {
  static const auto fields =
      tarvel_records::Fields<EncryptedMasterKey>("EncryptedMasterKey").required("key", &EncryptedMasterKey::key);
  return fields.read(node);
}

tarvel_records::Result<ScryptNaclParams> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<ScryptNaclParams>) {
  static const auto fields = tarvel_records::Fields<ScryptNaclParams>("ScryptNaclParams")
                                 .required("salt", &ScryptNaclParams::salt)
                                 .required("memlimit", &ScryptNaclParams::memlimit)
                                 .required("opslimit", &ScryptNaclParams::opslimit);
  return fields.read(node);
}

tarvel_records::Result<XSalsaParams> read_value(const tarvel_records::Node& node, std::type_identity<XSalsaParams>) {
  static const auto fields = tarvel_records::Fields<XSalsaParams>("XSalsaParams").required("iv", &XSalsaParams::iv);
  return fields.read(node);
}

// The box of a file, rebuilt from its description; nothing in it is secret.
struct Box {
  std::array<std::uint8_t, SALT_SIZE> salt{};
  std::array<std::uint8_t, NONCE_SIZE> nonce{};
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::uint32_t opslimit = 0;
  std::uint32_t memlimit = 0;
};

// Checks the names first, because the parameter tables have a meaning only for this KDF and
// cipher. No key work happens here, so a bad description is refused before scrypt runs.
std::expected<Box, Error> restore_box(const SealedKey& sealed) {
  const auto refuse = [] { return std::unexpected(Error::other(std::string(RESTORE_FAILED))); };
  if (sealed.kdf != KDF_NAME || sealed.cipher != CIPHER_NAME) return refuse();
  auto kdf = tarvel_records::read<ScryptNaclParams>(sealed.kdfparams);
  auto cipher = tarvel_records::read<XSalsaParams>(sealed.cipherparams);
  if (!kdf || !cipher) return refuse();
  Box box;
  // A salt of 62 digits holds 31 bytes and is refused, so a partly filled array never reaches
  // scrypt.
  if (!tarvel_crypto::hex_decode_into(kdf->salt, box.salt)) return refuse();
  if (!tarvel_crypto::hex_decode_into(cipher->iv, box.nonce)) return refuse();
  // The tag was decoded without regard to its length, so this check must stay ahead of the fixed
  // 16-byte copy.
  if (sealed.mac.size() != TAG_SIZE) return refuse();
  std::memcpy(box.tag.data(), sealed.mac.data(), TAG_SIZE);
  // Both ceilings are inclusive: a memlimit of 1073741824 passes and 1073741825 is refused.
  if (kdf->opslimit > OPSLIMIT_CEILING || kdf->memlimit > MEMLIMIT_CEILING) return refuse();
  box.opslimit = kdf->opslimit;
  box.memlimit = kdf->memlimit;
  return box;
}

}  // namespace

Keys generate_keys_from_master_password(const tarvel_crypto::Seed& master_seed) {
  return Keys{derive_pair(master_seed, "consensus"), derive_pair(master_seed, "service")};
}

// The mask covers the six group and other bits. 0640 leaves 0040 and is refused, while 0100600
// leaves 0, so file type and owner bits play no part.
std::expected<void, Error> validate_file_mode(std::uint32_t mode) {
  if ((mode & 0077) != 0) return std::unexpected(Error::other("Wrong file's mode"));
  return {};
}

std::expected<Keys, Error> generate_keys(const std::filesystem::path& path, ByteSpan passphrase) {
  warn_if_empty(passphrase);

  SecretBuffer<SEED_SIZE> master;
  randombytes_buf(master.data(), master.bytes.size());

  std::array<std::uint8_t, SALT_SIZE> salt;
  std::array<std::uint8_t, NONCE_SIZE> nonce;
  // A fresh salt gives each file its own box key even under a repeated passphrase. Salt and nonce
  // are not secret, and both are stored because opening needs them.
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());

  std::array<std::uint8_t, SEED_SIZE> ciphertext;
  std::array<std::uint8_t, TAG_SIZE> tag;
  {
    // The block ends the life of the box key once the seed is sealed, before any file work.
    SecretBuffer<BOX_KEY_SIZE> key;
    if (!scrypt(passphrase, salt.data(), OPSLIMIT, MEMLIMIT, key)) {
      return std::unexpected(Error::other(std::string(CREATE_FAILED)));
    }
    crypto_secretbox_detached(ciphertext.data(), tag.data(), master.data(), master.bytes.size(), nonce.data(),
                              key.data());
  }

  // The write comes before the derivation, so no keys are handed out whose seed failed to reach
  // the file.
  if (auto written = write_new_file(path, key_file_text(ciphertext, tag, salt, nonce)); !written) {
    return std::unexpected(written.error());
  }
  const tarvel_crypto::Seed seed(master.bytes);
  return generate_keys_from_master_password(seed);
}

std::expected<Keys, Error> read_keys_from_file(const std::filesystem::path& path, ByteSpan passphrase) {
  warn_if_empty(passphrase);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat status {};
  // The mode comes from the open descriptor, not the path, so it belongs to the very file that is
  // read next even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (auto mode = validate_file_mode(status.st_mode & 07777); !mode) {
    ::close(fd);
    return std::unexpected(mode.error());
  }
  auto text = read_whole(fd);
  ::close(fd);
  if (!text) return std::unexpected(text.error());

  auto file = tarvel_records::from_toml<EncryptedMasterKey>(*text);
  if (!file) return std::unexpected(Error::other(file.error().full_message()));
  auto box = restore_box(file->key);
  if (!box) return std::unexpected(box.error());
  // Must come before opening, which reads exactly 32 bytes of ciphertext whatever the vector
  // holds.
  if (file->key.ciphertext.size() != SEED_SIZE) {
    return std::unexpected(Error::other(std::string(WRONG_SEALED_LENGTH)));
  }

  SecretBuffer<SEED_SIZE> master;
  {
    SecretBuffer<BOX_KEY_SIZE> key;
    // The order of the two operands matters, as scrypt fills the key that the second one uses. The
    // tag is verified with that key, so a wrong passphrase, a changed salt and a changed
    // ciphertext all fail alike and share one message.
    if (!scrypt(passphrase, box->salt.data(), box->opslimit, box->memlimit, key) ||
        crypto_secretbox_open_detached(master.data(), file->key.ciphertext.data(), box->tag.data(), SEED_SIZE,
                                       box->nonce.data(), key.data()) != 0) {
      return std::unexpected(Error::other(std::string(OPEN_FAILED)));
    }
  }
  const tarvel_crypto::Seed seed(master.bytes);
  return generate_keys_from_master_password(seed);
}

}  // namespace tarvel_keys
