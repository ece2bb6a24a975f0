#pragma once
// The signing half of minisign (https://jedisct1.github.io/minisign/) for the release tool: reading
// a secret key file, encrypted with a password or not, and writing a prehashed signature file.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ivra::release {

// A secret key held in memory that is locked against swapping and wiped when it goes.
class SecretKey {
 public:
  SecretKey();
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  std::array<std::uint8_t, 8> key_id{};
  std::uint8_t* ed25519 = nullptr;  // 64 bytes, libsodium's form (seed then public key)
};

enum class KeyProblem { Unreadable, WrongPassword };

struct KeyError {
  KeyProblem problem;
  std::string message;
};

// Whether the key file's secret is encrypted (a password is needed to read it). Unreadable when the
// file is not a minisign secret key.
std::expected<bool, KeyError> secret_key_needs_password(std::string_view file_text);

// Reads the key, decrypting it with the password when it is encrypted (scrypt, as the format
// names it). WrongPassword when the key's checksum does not match after decryption.
std::expected<SecretKey, KeyError> read_secret_key(std::string_view file_text, std::string_view password);

// A whole signature file: a prehashed ("ED") signature of the data and the global signature over
// it and the trusted comment.
std::string sign_prehashed(const SecretKey& key, std::span<const std::uint8_t> data, std::string_view trusted_comment);

}  // namespace ivra::release
