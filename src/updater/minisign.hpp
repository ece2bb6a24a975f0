#pragma once
// Verification of minisign signatures (https://jedisct1.github.io/minisign/) with libsodium.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_error.hpp"

namespace ivra {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the data) vs legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (RFC 4648 alphabet, with padding). Decoding is strict: no white space, no
// missing padding, no stray bits in the last character. Failure: Signature.
std::expected<std::vector<std::uint8_t>, UpdateError> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Both take the Base64 of a whole file (as configured / as in the manifest). Failure: Signature.
std::expected<MinisignPublicKey, UpdateError> decode_minisign_public_key(std::string_view base64_file);
std::expected<MinisignSignature, UpdateError> decode_minisign_signature(std::string_view base64_file);
// Plain-text forms of the same files (used by the release tool).
std::expected<MinisignPublicKey, UpdateError> parse_minisign_public_key(std::string_view file_text);
std::expected<MinisignSignature, UpdateError> parse_minisign_signature(std::string_view file_text);

// Key id, signature over the data, then the global signature over signature + trusted comment.
std::expected<void, UpdateError> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                 std::span<const std::uint8_t> data);

// A legacy signature covers the data itself, which the verifier then has to hold in memory whole:
// above this size only a prehashed signature is accepted.
inline constexpr std::uint64_t LEGACY_SIGNATURE_SIZE_CAP = std::uint64_t{64} << 20;  // 64 MiB

// Whether the signature may cover data of this size (known before the data is read). Failure: Signature.
std::expected<void, UpdateError> check_signed_size(const MinisignSignature& sig, std::uint64_t size);

// BLAKE2b-512 over data that arrives in pieces, so that a prehashed signature can be checked over
// a package that is never in memory whole.
class Blake2b512 {
 public:
  using Digest = std::array<std::uint8_t, 64>;
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> piece);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify_minisign for a prehashed signature, given the BLAKE2b-512 of the data instead of the data.
// A legacy signature cannot be checked this way: Signature.
std::expected<void, UpdateError> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                        const Blake2b512::Digest& digest);

// The signed-version rule: the first tab-separated field of the trusted comment that begins with
// "version:" must name the release's version (leading "v"s ignored, compared as semantic
// versions when both parse, else as the untrimmed texts). Missing field: error only when required.
// Failure kind: Other.
std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment, std::string_view version,
                                                      bool require_signed_version);

// The whole verification of a downloaded package: decode key and signature, the size rule of
// check_signed_size, verify, then check the signed version.
std::expected<void, UpdateError> verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                                                std::span<const std::uint8_t> data, std::string_view version,
                                                bool require_signed_version);

}  // namespace ivra
