// The minisign key and signature decoders on arbitrary files, in both their Base64 and their plain
// forms. Base64 decoding is strict, so decoding and encoding must be exact inverses; and a
// signature must verify only when it is, field for field, the one made for the fixed payload:
// any other text that verifies is a forgery our pipeline let through.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

namespace {

using ivra::fuzz::require;

// The throw-away test key of tests/data/minisign and its signature of "hello\n".
constexpr std::string_view KEY_FILE =
    "untrusted comment: minisign public key 1FE6BA456A2CE79B\n"
    "RWSb5yxqRbrmH4jETdWJ0iLbaQfn+q08hO9xsaXVbOi8yvGS/7QfhvNp\n";
constexpr std::string_view SIGNED_TEXT = "hello\n";
constexpr std::string_view SIGNATURE_FILE =
    "untrusted comment: signature from minisign secret key\n"
    "RUSb5yxqRbrmH2ChLPxRqp7BHaAO5WPJGYkZ24BwRxYs5tw1cp0XAN+u++Wp+dYdzTc4J7FqQ3mvZNKltJ3G2HgJbkAGZuJQhgg=\n"
    "trusted comment: timestamp:1797148692\tfile:hello.txt\thashed\n"
    "fGYgKcDd2leCnDtxb4eKQvOMmBHHqZVj2hU6cMGUQ6FoIdYzImu/dG2esJ4HeGtnuBGLi9rmjwyCsAS4YufzDw==\n";

void check_base64(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (const auto decoded = ivra::decode_base64(text)) {
    require(ivra::encode_base64(*decoded) == text, "strict Base64 has one spelling per byte string",
            std::string(text));
  }
  const std::string encoded = ivra::encode_base64(bytes);
  const auto back = ivra::decode_base64(encoded);
  require(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()), "encoding decodes back",
          encoded);
}

void check_signature(const ivra::MinisignSignature& sig) {
  static const auto key = *ivra::parse_minisign_public_key(KEY_FILE);
  static const auto genuine = *ivra::parse_minisign_signature(SIGNATURE_FILE);
  const std::span payload(reinterpret_cast<const std::uint8_t*>(SIGNED_TEXT.data()), SIGNED_TEXT.size());
  if (!ivra::verify_minisign(key, sig, payload)) return;
  require(sig.prehashed == genuine.prehashed && sig.key_id == genuine.key_id && sig.signature == genuine.signature &&
              sig.trusted_comment == genuine.trusted_comment && sig.global_signature == genuine.global_signature,
          "only the genuine signature verifies", sig.trusted_comment);
  (void)ivra::check_signed_version(sig.trusted_comment, "1.2.0", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ivra::fuzz::as_text(data, size);
  check_base64(text, {data, size});
  (void)ivra::decode_minisign_public_key(text);
  (void)ivra::parse_minisign_public_key(text);
  if (const auto sig = ivra::decode_minisign_signature(text)) check_signature(*sig);
  if (const auto sig = ivra::parse_minisign_signature(text)) check_signature(*sig);
  // The trusted comment's version field, after the signatures held.
  const auto [comment, version] = ivra::fuzz::split_at_nul(text);
  (void)ivra::check_signed_version(comment, version, true);
  return 0;
}
