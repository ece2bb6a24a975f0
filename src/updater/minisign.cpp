// The minisign file formats and verification (https://jedisct1.github.io/minisign/): the formats
// as fixed-size records, and verification as a fixed pipeline in which the trusted comment is
// only looked at after both signatures have verified.
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "updater/semver.hpp"

namespace ivra {

namespace {

constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";
// The trusted comment is read as tab-separated fields; the first field starting with this prefix
// carries the signed version.
constexpr std::string_view VERSION_FIELD_PREFIX = "version:";
constexpr std::string_view ALGORITHM_LEGACY = "Ed";     // Ed25519 over the data itself
constexpr std::string_view ALGORITHM_PREHASHED = "ED";  // Ed25519 over BLAKE2b-512 of the data

// The binary records behind the Base64 lines.
constexpr std::size_t ALGORITHM_SIZE = 2;
// These widths come from the record structs, so the structs and the parsing below cannot drift
// apart.
constexpr std::size_t KEY_ID_SIZE = std::tuple_size_v<decltype(MinisignPublicKey::key_id)>;
constexpr std::size_t PUBLIC_KEY_SIZE = std::tuple_size_v<decltype(MinisignPublicKey::key)>;
constexpr std::size_t SIGNATURE_SIZE = std::tuple_size_v<decltype(MinisignSignature::signature)>;
// 2 + 8 + 32 = 42 bytes: algorithm tag, key id, Ed25519 public key.
constexpr std::size_t PUBLIC_KEY_RECORD_SIZE = ALGORITHM_SIZE + KEY_ID_SIZE + PUBLIC_KEY_SIZE;  // 42
// 2 + 8 + 64 = 74 bytes: algorithm tag, key id, Ed25519 signature.
constexpr std::size_t SIGNATURE_RECORD_SIZE = ALGORITHM_SIZE + KEY_ID_SIZE + SIGNATURE_SIZE;    // 74
// These asserts tie the struct array sizes to libsodium's constants, so they can be passed
// straight to crypto_sign calls.
static_assert(PUBLIC_KEY_SIZE == crypto_sign_PUBLICKEYBYTES);
static_assert(SIGNATURE_SIZE == crypto_sign_BYTES);
static_assert(std::tuple_size_v<decltype(MinisignSignature::global_signature)> == crypto_sign_BYTES);

constexpr std::size_t BLAKE2B_512_SIZE = 64;
static_assert(BLAKE2B_512_SIZE <= crypto_generichash_BYTES_MAX);
// The streaming digest type must have the same width as the one-shot digest, so both can be
// checked by the same verification code.
static_assert(std::tuple_size_v<Blake2b512::Digest> == BLAKE2B_512_SIZE);

template <class T>
using Result = std::expected<T, UpdateError>;

std::unexpected<UpdateError> signature_error(std::string message) {
  return std::unexpected(UpdateError{UpdateErrorKind::Signature, std::move(message)});
}

// Used for a version mismatch or a missing version. These are reported as Other, not Signature,
// because the signatures themselves had already verified.
std::unexpected<UpdateError> other_error(std::string message) {
  return std::unexpected(UpdateError{UpdateErrorKind::Other, std::move(message)});
}

// sodium_init is idempotent and thread-safe; only its first call does work.
Result<void> ensure_sodium() {
  if (sodium_init() < 0) return signature_error("the signature library could not be initialised");
  return {};
}

// RFC 3629: well-formed UTF-8, so no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  // Lead bytes C0, C1 and F5 to FF are rejected. After E0 the second byte must be at least A0,
  // after ED at most 9F, after F0 at least 90, and after F4 at most 8F. Example: ED A0 80 (U+D800)
  // fails because A0 is above 9F.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Rejects a sequence cut off at the end of the text. Since i < size, the subtraction cannot
    // wrap.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (c < min || c > max) return false;
    }
    i += length;
  }
  return true;
}

// Lines end in LF or CRLF; the last line may lack its line ending.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb\n" gives ["a", "b"], with no empty last line, because the loop ends once the
  // text is empty. "a\n\n" gives ["a", ""], which counts as two lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::vector<std::string_view>> read_lines(std::string_view file_text, std::size_t count, std::string_view what) {
  // The whole file must be valid UTF-8, including the untrusted comment, before any line is looked
  // at.
  if (!is_valid_utf8(file_text)) return signature_error(std::string(what) + " is not UTF-8 text");
  auto lines = split_lines(file_text);
  // The line count must be exact, so extra lines, including a trailing blank line, make the file
  // invalid.
  if (lines.size() != count) {
    return signature_error(std::string(what) + " has " + std::to_string(lines.size()) + " lines instead of " +
                           std::to_string(count));
  }
  return lines;
}

// One Base64 line of the file that must decode to exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_record(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = decode_base64(line);
  if (!bytes) return signature_error(std::string(what) + " is not valid Base64");
  if (bytes->size() != size) {
    return signature_error(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                           std::to_string(size));
  }
  return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> take_bytes(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  // Callers pass records whose length decode_record has already checked, so offset + N never
  // exceeds the vector.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

// The first two bytes of the record, read as characters, for comparison with "Ed" or "ED".
std::string_view algorithm_of(const std::vector<std::uint8_t>& record) {
  return {reinterpret_cast<const char*>(record.data()), ALGORITHM_SIZE};
}

// Key ids are stored little-endian; people know them in minisign's printed form, most
// significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // Example: stored bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += HEX[*it >> 4];
    out += HEX[*it & 0x0F];
  }
  return out;
}

Result<std::string> decode_file_text(std::string_view base64_file, std::string_view what) {
  // The manifest carries the signature file Base64-encoded as a whole, so it is decoded twice:
  // once here into file text, then again per line by decode_record.
  auto bytes = decode_base64(base64_file);
  if (!bytes) return signature_error(std::string(what) + " is not valid Base64");
  return std::string(bytes->begin(), bytes->end());
}

// libsodium wants a valid pointer even for an empty message.
const unsigned char* data_pointer(std::span<const std::uint8_t> data) {
  // Any non-null address would do; its content is never read for a length of zero.
  static constexpr unsigned char EMPTY = 0;
  return data.empty() ? &EMPTY : data.data();
}

bool ed25519_verifies(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                      const MinisignPublicKey& key) {
  // True only when libsodium returns 0, meaning the signature matches the message under this key.
  return crypto_sign_verify_detached(signature.data(), data_pointer(message), message.size(), key.key.data()) == 0;
}

std::array<std::uint8_t, BLAKE2B_512_SIZE> blake2b_512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, BLAKE2B_512_SIZE> digest{};
  // Unkeyed BLAKE2b with a 64-byte output: the message the "ED" algorithm signs.
  crypto_generichash(digest.data(), digest.size(), data_pointer(data), data.size(), nullptr, 0);
  return digest;
}

// Example: "timestamp:1\tversion:1.2.0\tfile:x" gives "1.2.0". A field "version:" with nothing
// after it gives an empty value, not nullopt.
std::optional<std::string_view> signed_version_field(std::string_view trusted_comment) {
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(VERSION_FIELD_PREFIX)) return field.substr(VERSION_FIELD_PREFIX.size());
    if (tab == trusted_comment.npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

// Accepts the standard alphabet plus '=' anywhere; libsodium then decides whether the padding is
// correctly placed.
bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // libsodium 1.0.18 reads every byte above 0x7F as a digit, so one byte string would have many
  // spellings; only the alphabet and the padding character may reach it.
  if (!std::ranges::all_of(text, is_base64_character)) return signature_error("invalid Base64 text");
  // Capacity for the decoded bytes. Example: 8 characters allow 9 bytes, while at most 6 are
  // written; the extra 3 cover an unpadded remainder.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Without an end pointer libsodium refuses input that it cannot consume completely.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return signature_error("invalid Base64 text");
  }
  // Trimmed to the number of bytes libsodium actually wrote.
  out.resize(length);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // The encoded length libsodium gives includes room for the terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data_pointer(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL libsodium writes
  return out;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
  auto text = decode_file_text(base64_file, "the public key");
  if (!text) return std::unexpected(text.error());
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_file) {
  auto text = decode_file_text(base64_file, "the signature");
  if (!text) return std::unexpected(text.error());
  return parse_minisign_signature(*text);
}

// Line 1: untrusted comment (not checked); line 2: Base64 of "Ed" + key id + Ed25519 key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = read_lines(file_text, 2, "the public key file");
  if (!lines) return std::unexpected(lines.error());
  auto record = decode_record((*lines)[1], PUBLIC_KEY_RECORD_SIZE, "the public key line");
  if (!record) return std::unexpected(record.error());
  // The key record's tag is compared only with the legacy tag; the prehashed tag is accepted only
  // on signatures.
  if (algorithm_of(*record) != ALGORITHM_LEGACY) return signature_error("unsupported public key algorithm");
  MinisignPublicKey key;
  key.key_id = take_bytes<KEY_ID_SIZE>(*record, ALGORITHM_SIZE);
  key.key = take_bytes<PUBLIC_KEY_SIZE>(*record, ALGORITHM_SIZE + KEY_ID_SIZE);
  return key;
}

// Line 1: untrusted comment (not checked); line 2: Base64 of algorithm + key id + signature;
// line 3: "trusted comment: " + text; line 4: Base64 of the global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = read_lines(file_text, 4, "the signature file");
  if (!lines) return std::unexpected(lines.error());
  auto record = decode_record((*lines)[1], SIGNATURE_RECORD_SIZE, "the signature line");
  if (!record) return std::unexpected(record.error());
  MinisignSignature sig;
  const std::string_view algorithm = algorithm_of(*record);
  // The tag selects what the data signature covers: the data itself ("Ed") or its BLAKE2b-512
  // digest ("ED").
  if (algorithm == ALGORITHM_PREHASHED) {
    sig.prehashed = true;
  } else if (algorithm == ALGORITHM_LEGACY) {
    sig.prehashed = false;
  } else {
    return signature_error("unsupported signature algorithm");
  }
  sig.key_id = take_bytes<KEY_ID_SIZE>(*record, ALGORITHM_SIZE);
  sig.signature = take_bytes<SIGNATURE_SIZE>(*record, ALGORITHM_SIZE + KEY_ID_SIZE);

  const std::string_view comment_line = (*lines)[2];
  // split_lines has already removed a trailing CR, so the stored comment contains neither CR nor
  // LF.
  if (!comment_line.starts_with(TRUSTED_COMMENT_PREFIX)) {
    return signature_error("the third line of the signature file is not a trusted comment");
  }
  sig.trusted_comment = std::string(comment_line.substr(TRUSTED_COMMENT_PREFIX.size()));

  // The global signature line holds a bare 64-byte signature, with no algorithm tag and no key id.
  auto global = decode_record((*lines)[3], SIGNATURE_SIZE, "the global signature line");
  if (!global) return std::unexpected(global.error());
  sig.global_signature = take_bytes<SIGNATURE_SIZE>(*global, 0);
  return sig;
}

namespace {

Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // Initialising libsodium here means both verification entry points initialise it before any
  // crypto call.
  if (auto ready = ensure_sodium(); !ready) return ready;
  if (sig.key_id != key.key_id) {
    // Both ids are shown in minisign's printed order, so they can be compared by eye.
    return signature_error("the signature's key id " + key_id_text(sig.key_id) + " is not the public key's " +
                           key_id_text(key.key_id));
  }
  return {};
}

// The global signature binds the trusted comment to this very signature.
Result<void> check_global_signature(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // The signed message is the 64 signature bytes followed by the comment bytes. Example: a 20-byte
  // comment gives an 84-byte message.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verifies(sig.global_signature, signed_comment, key)) {
    return signature_error("trusted comment signature verification failed");
  }
  return {};
}

}  // namespace

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  // The order is key id, then data signature, then global signature, so the trusted comment is
  // never trusted before the data has verified.
  if (auto same_key = check_key_id(key, sig); !same_key) return same_key;
  if (sig.prehashed) {
    // For "ED", Ed25519 checks the 64-byte digest instead of the data.
    const auto digest = blake2b_512(data);
    if (!ed25519_verifies(sig.signature, digest, key)) return signature_error("signature verification failed");
  } else if (!ed25519_verifies(sig.signature, data, key)) {
    return signature_error("signature verification failed");
  }
  return check_global_signature(key, sig);
}

// Keeps libsodium's state type out of the header; the unique_ptr gives the state a fixed address
// for libsodium to update.
struct Blake2b512::State {
  crypto_generichash_state hash;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  // A failure is reported when the digest is verified.
  if (sodium_init() < 0) return;
  // libsodium only refuses output sizes outside its range, which 64 bytes is not.
  crypto_generichash_init(&state_->hash, nullptr, 0, BLAKE2B_512_SIZE);
}

Blake2b512::~Blake2b512() = default;

// Pieces must arrive in data order. Feeding them in order gives the same digest as blake2b_512
// over their concatenation.
void Blake2b512::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_->hash, data_pointer(piece), piece.size());
}

// finish returns the final digest for verify_minisign_digest.
Blake2b512::Digest Blake2b512::finish() {
  Digest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

Result<void> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    const Blake2b512::Digest& digest) {
  if (auto same_key = check_key_id(key, sig); !same_key) return same_key;
  // A legacy signature covers the data itself, which a streamed digest cannot check, so it is
  // refused here.
  if (!sig.prehashed) return signature_error("a legacy signature covers the data, not its hash");
  if (!ed25519_verifies(sig.signature, digest, key)) return signature_error("signature verification failed");
  return check_global_signature(key, sig);
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view version,
                                  bool require_signed_version) {
  // A missing version field is an error only when require_signed_version is set.
  const auto signed_version = signed_version_field(trusted_comment);
  if (!signed_version) {
    if (require_signed_version) return other_error("the signature's trusted comment names no version");
    return {};
  }
  // Example: a signed "v1.2.0" against a release "1.2.0" parse equal after strip_leading_v. If
  // either side fails to parse, the raw texts must match exactly.
  const auto signed_parsed = Semver::parse(strip_leading_v(*signed_version));
  const auto release_parsed = Semver::parse(strip_leading_v(version));
  const bool matches =
      signed_parsed && release_parsed ? *signed_parsed == *release_parsed : *signed_version == version;
  if (!matches) {
    return other_error("the package was signed for version " + std::string(*signed_version) + ", not " +
                       std::string(version));
  }
  return {};
}

Result<void> check_signed_size(const MinisignSignature& sig, std::uint64_t size) {
  // Prehashed signatures may cover any size. A legacy one is refused above
  // LEGACY_SIGNATURE_SIZE_CAP before the data is verified at all.
  if (sig.prehashed || size <= LEGACY_SIGNATURE_SIZE_CAP) return {};
  return signature_error("a package over " + std::to_string(LEGACY_SIGNATURE_SIZE_CAP) +
                         " bytes needs a prehashed signature");
}

// Order of work: decode the key, decode the signature, check the size rule, verify both
// signatures, then the signed version. The first failure is returned.
Result<void> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                            std::span<const std::uint8_t> data, std::string_view version,
                            bool require_signed_version) {
  auto key = decode_minisign_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_minisign_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  if (auto fits = check_signed_size(*sig, data.size()); !fits) return fits;
  if (auto verified = verify_minisign(*key, *sig, data); !verified) return verified;
  return check_signed_version(sig->trusted_comment, version, require_signed_version);
}

}  // namespace ivra
