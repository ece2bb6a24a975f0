// Inputs with which the fuzzers once broke the signature decoding (tests/data/fuzz/minisign/),
// replayed against the promise they broke.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "updater/minisign.hpp"

namespace ivra {
namespace {

// Strict Base64 has exactly one spelling per byte string: whatever decodes encodes back to itself.
TEST(MinisignFuzzRegressions, DecodedBase64EncodesBackToTheSameText) {
  const auto inputs = test::data_files("fuzz/minisign");
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    const std::string text = test::read_file(path);
    if (const auto bytes = decode_base64(text)) {
      EXPECT_EQ(encode_base64(*bytes), text) << path.filename();
    }
  }
}

TEST(MinisignFuzzRegressions, BytesOutsideTheBase64AlphabetAreRefused) {
  // Each of these decodes in libsodium 1.0.18 as if the high bytes were digits.
  const std::string cases[] = {"QQQ\x80", "\xffQQQ", "QUJD\xc3\xa9QQ"};
  for (const auto& text : cases) EXPECT_FALSE(decode_base64(text).has_value()) << testing::PrintToString(text);
}

}  // namespace
}  // namespace ivra
