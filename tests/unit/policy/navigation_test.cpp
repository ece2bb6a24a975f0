// Which download addresses the main window lets through.
#include <gtest/gtest.h>

#include "policy/navigation.hpp"

namespace ivra {
namespace {

TEST(DownloadAllowed, OnlyOwnHostsHostsBelowTheProductSubdomainOwnBlobsAndData) {
  const std::pair<const char*, bool> cases[] = {
      {"https://ivra.example/files/a.xlsx", true},
      {"https://www.ivra.example/files/a.xlsx", true},
      {"https://download.qor.ivra.example/desktop/app.deb", true},
      {"https://a.b.qor.ivra.example/x", true},
      // The product subdomain itself is not below itself; a look-alike label is not either.
      {"https://qor.ivra.example/x", false},
      {"https://xqor.ivra.example/x", false},
      {"https://download.qor.ivra.example.evil.example/x", false},
      {"https://other.example/a.xlsx", false},
      // Ports and user information, even on own hosts.
      {"https://ivra.example:443/files/a.xlsx", true},
      {"https://ivra.example:8443/files/a.xlsx", false},
      {"https://download.qor.ivra.example:8443/x", false},
      {"https://desk@ivra.example/files/a.xlsx", false},
      {"https://:secret@download.qor.ivra.example/x", false},
      // Plain http never, not even from an own host.
      {"http://ivra.example/files/a.xlsx", false},
      // blob: belongs to the origin in its path.
      {"blob:https://ivra.example/4f1c7d2e-0000-4000-8000-000000000000", true},
      {"blob:https://other.example/4f1c7d2e-0000-4000-8000-000000000000", false},
      {"blob:https://ivra.example:8443/4f1c7d2e-0000-4000-8000-000000000000", false},
      {"blob:null/4f1c7d2e-0000-4000-8000-000000000000", false},
      {"data:text/csv,a,b", true},
      {"mailto:desk@ivra.example", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"ftp://ivra.example/a", false},
  };
  for (const auto& [text, allowed] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(download_allowed(*url), allowed) << text;
  }
}

}  // namespace
}  // namespace ivra
