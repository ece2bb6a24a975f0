#include "instance/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/service.hpp"

namespace ivra {
namespace {

TEST(DeepLinkRouter, ResolvesBelowTheHomeAddressOrGivesTheReason) {
  const std::string home(HOME_ADDRESS);
  struct Case {
    const char* link;
    std::string target;   // empty when rejected
    const char* reason = "";
  };
  const Case cases[] = {
      {"ivra-qor://app", home},
      {"ivra-qor://app/", home},
      {"ivra-qor://app/inbox/42?tab=files#top", home + "inbox/42?tab=files#top"},
      {"ivra-qor://app//inbox", home + "inbox"},
      {"ivra-qor://app///inbox/", home + "inbox/"},
      {"ivra-qor://app/../settings", home + "settings"},
      {"ivra-qor://app?only=query", home + "?only=query"},
      {"ivra-qor://app/%5C", home + "%5C"},
      {"IVRA-QOR://app/x", home + "x"},

      {"https://app/inbox", "", "scheme"},
      {"ivra-qor-x://app/inbox", "", "scheme"},
      {"ivra-qor://home/", "", "host"},
      {"ivra-qor://APP/", "", "host"},
      {"ivra-qor:app/inbox", "", "host"},
      {"ivra-qor:///inbox", "", "host"},
      {"ivra-qor://user@app/", "", "authority"},
      {"ivra-qor://:secret@app/", "", "authority"},
      {"ivra-qor://app:8080/", "", "authority"},
      {"ivra-qor://app/a\\b", "", "path"},
      {"ivra-qor://app/https://[oops/", "", "path"},
      {"ivra-qor://app/mailto:x", "", "escape"},
      {"ivra-qor://app/https://evil.example/", "", "escape"},
      {"ivra-qor://app/javascript:alert(1)", "", "escape"},
      {"ivra-qor://app/https://ivra.example/other/", "", "escape"},
  };
  for (const auto& c : cases) {
    const auto link = Url::parse(c.link);
    ASSERT_TRUE(link.has_value()) << c.link;
    const auto resolved = resolve_deep_link(*link);
    if (c.target.empty()) {
      ASSERT_FALSE(resolved.has_value()) << c.link << " -> " << resolved->href();
      EXPECT_EQ(resolved.error(), c.reason) << c.link;
    } else {
      ASSERT_TRUE(resolved.has_value()) << c.link << " rejected: " << resolved.error();
      EXPECT_EQ(resolved->href(), c.target) << c.link;
    }
  }
}

}  // namespace
}  // namespace ivra
