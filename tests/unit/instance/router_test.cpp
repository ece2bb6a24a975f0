/*
 * Checks resolve_deep_link as a table: each link is parsed, resolved against a home address, and
 * then either its serialization is compared with the expected address below home or its error is
 * compared with the expected reason word. The accepted cases show that empty and repeated leading
 * slashes, dot segments and an uppercase scheme still land below home. The rejected ones show that
 * another scheme, a wrong or uppercase host, user information, a port, a backslash, a malformed
 * embedded address and an embedded absolute address are each turned away with their own word.
 */
#include "instance/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace ivra {
namespace {

TEST(DeepLinkRouter, ResolvesBelowTheHomeAddressOrGivesTheReason) {
  const std::string home(test::HOME_ADDRESS);
  // An empty target marks a link the router must reject, and reason then holds the error word
  // expected from it; accepted cases keep the empty default reason.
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
  const Url home_url = *Url::parse(home);
  for (const auto& c : cases) {
    const auto link = Url::parse(c.link);
    // Every link in the table must parse, so each rejection checked here comes from the router
    // rather than from the URL parser.
    ASSERT_TRUE(link.has_value()) << c.link;
    const auto resolved = resolve_deep_link(*link, home_url);
    if (c.target.empty()) {
      ASSERT_FALSE(resolved.has_value()) << c.link << " -> " << resolved->href();
      EXPECT_EQ(resolved.error(), c.reason) << c.link;
    } else {
      ASSERT_TRUE(resolved.has_value()) << c.link << " rejected: " << resolved.error();
      EXPECT_EQ(resolved->href(), c.target) << c.link;
    }
  }
}

// The home comes from the configuration the program runs with: links follow another one, and the
// shipped home is outside it.
TEST(DeepLinkRouter, FollowsTheConfiguredHome) {
  const Url home = *Url::parse("https://ivra.example/other/");
  const auto inside = resolve_deep_link(*Url::parse("ivra-qor://app/inbox?tab=1#top"), home);
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(inside->href(), "https://ivra.example/other/inbox?tab=1#top");
  const auto outside = resolve_deep_link(*Url::parse("ivra-qor://app/https://ivra.example/business/app/"), home);
  ASSERT_FALSE(outside.has_value()) << outside->href();
  EXPECT_EQ(outside.error(), "escape");
}

}  // namespace
}  // namespace ivra
