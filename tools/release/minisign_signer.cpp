/*
 * Reads minisign secret key files and writes minisign prehashed signatures with them. The second
 * line of a key file is the Base64 of a fixed-size payload: payload_bytes decodes it,
 * split_payload cuts it into fields and checks the algorithm tags, and for a scrypt-encrypted key,
 * decrypt XORs the sealed part with a password-derived stream before checksum_matches confirms the
 * password. secret_key_needs_password runs only the first two steps, so a caller can decide
 * whether to ask for a password before calling read_secret_key. The secret key is held in
 * sodium-allocated memory, and intermediate copies sit in buffers wiped when they go out of scope.
 */
#include "release/minisign_signer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "updater/minisign.hpp"

namespace ivra::release {
namespace {

// The secret key file's payload, in the order of the format.
constexpr std::size_t ALG_SIZE = 2;
constexpr std::size_t SALT_SIZE = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t LIMIT_SIZE = 8;
constexpr std::size_t KEY_ID_SIZE = 8;
constexpr std::size_t SECRET_SIZE = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t CHECKSUM_SIZE = crypto_generichash_BYTES;
// Key id, secret key and checksum: the part that a password encrypts.
constexpr std::size_t SEALED_SIZE = KEY_ID_SIZE + SECRET_SIZE + CHECKSUM_SIZE;
// With libsodium's sizes (32-byte salt, 64-byte secret, 32-byte checksum), the sealed part is 8 +
// 64 + 32 = 104 bytes and the payload 6 + 32 + 16 + 104 = 158; a payload of any other length is
// refused before any field is read.
constexpr std::size_t KEY_PAYLOAD_SIZE = 3 * ALG_SIZE + SALT_SIZE + 2 * LIMIT_SIZE + SEALED_SIZE;

// Keys carry the tag "Ed"; the signatures written here carry "ED", the prehashed kind, which signs
// a BLAKE2b digest of the data rather than the data itself.
constexpr std::string_view SIGNATURE_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::string_view SCRYPT_KDF = "Sc";
// The explicit length is needed: built from the literal alone, a string_view would stop at the
// first zero byte and be empty. Two zero bytes mark a key stored without a password.
constexpr std::string_view NO_KDF{"\0\0", 2};
constexpr std::string_view CHECKSUM_ALGORITHM = "B2";
constexpr std::string_view COMMENT_PREFIX = "untrusted comment: ";
constexpr std::string_view SIGNATURE_COMMENT = "untrusted comment: signature from minisign secret key";

// A key file may ask for any amount of work; a hostile one must not exhaust the machine. minisign
// itself asks for 2^25 operations and 1 GiB.
constexpr std::uint64_t MAX_OPSLIMIT = std::uint64_t{1} << 32;
// 4 GiB of memory is four times what minisign asks for, and 2^32 operations are 128 times its
// 2^25.
constexpr std::uint64_t MAX_MEMLIMIT = std::uint64_t{4} << 30;

std::unexpected<KeyError> unreadable(std::string message) {
  return std::unexpected(KeyError{KeyProblem::Unreadable, std::move(message)});
}

// Reads from the last byte back, so the eight bytes 00 00 00 02 00 00 00 00 give 0x02000000, that
// is 2^25.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The sizes are compared first, so a span never matches a constant of a different length.
bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Every span points into the decoded payload bytes, so a KeyPayload is valid only while that
// vector lives and has not been wiped.
struct KeyPayload {
  std::span<const std::uint8_t> signature_algorithm;
  std::span<const std::uint8_t> kdf_algorithm;
  std::span<const std::uint8_t> checksum_algorithm;
  std::span<const std::uint8_t> salt;
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
  std::span<const std::uint8_t> sealed;
};

// The file is a comment line and the Base64 of the payload.
std::expected<std::vector<std::uint8_t>, KeyError> payload_bytes(std::string_view file_text) {
  // Only the first two lines are used; anything after the key line is ignored, and a CRLF line end
  // is accepted.
  if (!file_text.starts_with(COMMENT_PREFIX)) return unreadable("the secret key file has no comment line");
  const auto first_end = file_text.find('\n');
  if (first_end == std::string_view::npos) return unreadable("the secret key file has no key line");
  std::string_view line = file_text.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto bytes = decode_base64(line);
  if (!bytes) return unreadable("the secret key is not Base64");
  return std::move(*bytes);
}

std::expected<KeyPayload, KeyError> split_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != KEY_PAYLOAD_SIZE) return unreadable("the secret key has the wrong length");
  KeyPayload payload;
  std::size_t at = 0;
  // take hands out consecutive slices; the length check above guarantees that every subspan is in
  // range.
  const auto take = [&](std::size_t n) {
    const auto part = bytes.subspan(at, n);
    at += n;
    return part;
  };
  payload.signature_algorithm = take(ALG_SIZE);
  payload.kdf_algorithm = take(ALG_SIZE);
  payload.checksum_algorithm = take(ALG_SIZE);
  payload.salt = take(SALT_SIZE);
  payload.opslimit = little_endian(take(LIMIT_SIZE));
  payload.memlimit = little_endian(take(LIMIT_SIZE));
  payload.sealed = take(SEALED_SIZE);
  // The tags are checked only after every field is cut, so a wrong length is reported before a
  // wrong tag.
  if (!equals(payload.signature_algorithm, SIGNATURE_ALGORITHM)) return unreadable("the secret key is not an Ed25519 key");
  if (!equals(payload.checksum_algorithm, CHECKSUM_ALGORITHM)) return unreadable("unknown checksum algorithm");
  if (!equals(payload.kdf_algorithm, SCRYPT_KDF) && !equals(payload.kdf_algorithm, NO_KDF)) {
    return unreadable("unknown key derivation algorithm");
  }
  return payload;
}

// Wiped however the function that holds it ends.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  ~WipedBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  std::uint8_t* data() { return bytes_.data(); }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Derives SEALED_SIZE bytes from the password and salt with scrypt and XORs them over the sealed
// bytes in place. The limits come from the file, so they are checked before any work is done.
std::expected<void, KeyError> decrypt(const KeyPayload& payload, std::string_view password, std::span<std::uint8_t> sealed) {
  if (payload.opslimit > MAX_OPSLIMIT || payload.memlimit > MAX_MEMLIMIT) {
    return unreadable("the secret key asks for more key derivation work than is sensible");
  }
  WipedBytes stream(SEALED_SIZE);
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), SEALED_SIZE, password.data(), password.size(),
                                         payload.salt.data(), payload.opslimit,
                                         static_cast<std::size_t>(payload.memlimit)) != 0) {
    return unreadable("the key derivation failed (out of memory?)");
  }
  for (std::size_t i = 0; i < SEALED_SIZE; ++i) sealed[i] ^= stream.data()[i];
  return {};
}

// Recomputes BLAKE2b over "Ed", the key id and the secret key into 32 bytes, and compares it with
// sodium_memcmp, whose time does not depend on how many bytes match.
bool checksum_matches(std::span<const std::uint8_t> key_id, std::span<const std::uint8_t> secret,
                      std::span<const std::uint8_t> checksum) {
  crypto_generichash_state hash;
  std::array<std::uint8_t, CHECKSUM_SIZE> expected{};
  crypto_generichash_init(&hash, nullptr, 0, expected.size());
  crypto_generichash_update(&hash, reinterpret_cast<const std::uint8_t*>(SIGNATURE_ALGORITHM.data()), ALG_SIZE);
  crypto_generichash_update(&hash, key_id.data(), key_id.size());
  crypto_generichash_update(&hash, secret.data(), secret.size());
  crypto_generichash_final(&hash, expected.data(), expected.size());
  return sodium_memcmp(expected.data(), checksum.data(), expected.size()) == 0;
}

}  // namespace

// The secret key lives in sodium_malloc memory; a constructor cannot return an error, so a failed
// allocation throws.
SecretKey::SecretKey() : ed25519(static_cast<std::uint8_t*>(sodium_malloc(SECRET_SIZE))) {
  if (ed25519 == nullptr) throw std::bad_alloc();
}

SecretKey::~SecretKey() {
  if (ed25519 != nullptr) sodium_free(ed25519);  // wipes it
}

// Takes the pointer and leaves the source null, so only one object frees the memory; the
// destructor skips a null pointer.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), ed25519(std::exchange(other.ed25519, nullptr)) {}

// Gives true for the scrypt tag and false for the zero tag; any file that payload_bytes or
// split_payload refuses is an error.
std::expected<bool, KeyError> secret_key_needs_password(std::string_view file_text) {
  const auto bytes = payload_bytes(file_text);
  if (!bytes) return std::unexpected(bytes.error());
  const auto payload = split_payload(*bytes);
  if (!payload) return std::unexpected(payload.error());
  return equals(payload->kdf_algorithm, SCRYPT_KDF);
}

std::expected<SecretKey, KeyError> read_secret_key(std::string_view file_text, std::string_view password) {
  // libsodium must be initialised before use; a repeated sodium_init returns 1, which passes this
  // check.
  if (sodium_init() < 0) return unreadable("the signature library could not be initialised");
  auto bytes = payload_bytes(file_text);
  if (!bytes) return std::unexpected(bytes.error());
  // A key stored without a password is the secret itself.
  const struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
  } wipe{*bytes};
  const auto payload = split_payload(*bytes);
  if (!payload) return std::unexpected(payload.error());

  // The sealed bytes are copied into a buffer that is wiped however the function ends, so the
  // decrypted key id and secret never stay in memory.
  WipedBytes sealed(SEALED_SIZE);
  std::copy(payload->sealed.begin(), payload->sealed.end(), sealed.data());
  const bool encrypted = equals(payload->kdf_algorithm, SCRYPT_KDF);
  if (encrypted) {
    if (auto opened = decrypt(*payload, password, sealed.span()); !opened) return std::unexpected(opened.error());
  }
  // Of the 104 sealed bytes, the key id is bytes 0 to 7, the secret 8 to 71 and the checksum 72 to
  // 103.
  const auto key_id = sealed.span().subspan(0, KEY_ID_SIZE);
  const auto secret = sealed.span().subspan(KEY_ID_SIZE, SECRET_SIZE);
  const auto checksum = sealed.span().subspan(KEY_ID_SIZE + SECRET_SIZE, CHECKSUM_SIZE);

  // The checksum covers the algorithm, the key id and the secret key; after a decryption with the
  // wrong password it cannot match. A key stored without a password carries none (minisign -W
  // leaves it zero).
  if (encrypted && !checksum_matches(key_id, secret, checksum)) {
    return std::unexpected(KeyError{KeyProblem::WrongPassword, "wrong password for the secret key"});
  }

  // If this constructor throws std::bad_alloc, the destructors of sealed and wipe still clear
  // their bytes during unwinding.
  SecretKey key;
  std::copy(key_id.begin(), key_id.end(), key.key_id.begin());
  std::copy(secret.begin(), secret.end(), key.ed25519);
  return key;
}

// Hashes the whole data with 64-byte BLAKE2b and signs the digest with Ed25519. The signature line
// is the Base64 of "ED", the 8-byte key id and the 64-byte signature, 74 bytes in all. The global
// signature covers those signature bytes followed by the trusted comment, so editing the comment
// line invalidates the file.
std::string sign_prehashed(const SecretKey& key, std::span<const std::uint8_t> data, std::string_view trusted_comment) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);

  std::vector<std::uint8_t> signature_block(PREHASHED_ALGORITHM.begin(), PREHASHED_ALGORITHM.end());
  signature_block.insert(signature_block.end(), key.key_id.begin(), key.key_id.end());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.ed25519);
  signature_block.insert(signature_block.end(), signature.begin(), signature.end());

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.ed25519);

  return std::string(SIGNATURE_COMMENT) + "\n" + encode_base64(signature_block) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
}

}  // namespace ivra::release
