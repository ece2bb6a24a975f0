// Inputs with which the fuzzers once broke the deep-link router (tests/data/fuzz/deep_link/),
// replayed against the promise they broke.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "instance/router.hpp"
#include "test_support.hpp"

namespace ivra {
namespace {

// The engine loads the serialization of the address the router returns; the router's checks are
// only worth something if that is the address it judged.
const Url& home() {
  static const Url url = *Url::parse(test::HOME_ADDRESS);
  return url;
}

TEST(DeepLinkFuzzRegressions, AnAcceptedLinkLoadsExactlyTheAddressJudged) {
  const auto inputs = test::data_files("fuzz/deep_link");
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    const std::string input = test::read_file(path);
    bool judged = false;  // an input the router turns away in both forms no longer shows the fault
    for (const std::string& text : {input, "ivra-qor://app/" + input}) {
      const auto link = Url::parse(text);
      if (!link) continue;
      const auto target = resolve_deep_link(*link, home());
      if (!target) continue;
      judged = true;
      const auto loaded = Url::parse(target->href());
      ASSERT_TRUE(loaded.has_value()) << path.filename() << ": " << target->href();
      EXPECT_TRUE(*loaded == *target) << path.filename() << ": " << target->href() << " loads as " << loaded->href();
    }
    EXPECT_TRUE(judged) << path.filename() << " reaches no accepted link";
  }
}

TEST(DeepLinkFuzzRegressions, AnApostropheInTheQueryIsEncodedAsInAnyHttpsAddress) {
  const auto target = resolve_deep_link(*Url::parse("ivra-qor://app/notes?q=it's#it's"), home());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->href(), std::string(test::HOME_ADDRESS) + "notes?q=it%27s#it's");
  EXPECT_EQ(target->query(), "q=it%27s");
}

}  // namespace
}  // namespace ivra
