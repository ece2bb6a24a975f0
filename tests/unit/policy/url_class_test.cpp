#include "policy/url_class.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ivra {
namespace {

Url parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
  return url ? *url : Url{};
}

std::string describe(const UrlClass& result) {
  switch (result.kind) {
    case UrlClass::InView: return "InView";
    case UrlClass::External: return "External";
    case UrlClass::Blocked: return "Blocked:" + std::string(result.reason);
  }
  return "?";
}

TEST(UrlClass, ClassifiesEveryKindOfAddress) {
  struct Case {
    std::string_view url;
    std::string_view expected;
  };
  const Case cases[] = {
      // Own hosts: only https on the default port, hosts compared after parsing.
      {"https://ivra.example/business/app/", "InView"},
      {"https://www.ivra.example/business/app/", "InView"},
      {"https://ivra.example:443/business/app/", "InView"},
      {"https://ivra.example:8443/business/app/", "External"},
      {"http://ivra.example/business/app/", "External"},
      {"https://IVRA.EXAMPLE/", "InView"},
      {"https://Www.Ivra.Example/", "InView"},
      {"https://\xEF\xBD\x89vra.example/", "InView"},  // fullwidth "i", mapped by IDNA
      {"https://%69vra.example/", "InView"},
      {"https://ivra.example./", "External"},
      {"https://sub.ivra.example/", "External"},
      {"https://ivra.example.evil.example/", "External"},
      // User information, on any host; a bare "@" leaves none.
      {"https://user@ivra.example/", "Blocked:userinfo"},
      {"https://:secret@ivra.example/", "Blocked:userinfo"},
      {"https://@ivra.example/", "InView"},
      {"http://user@other.example/", "Blocked:userinfo"},
      {"http://:secret@other.example/", "Blocked:userinfo"},
      {"https://user@other.example/", "Blocked:userinfo"},
      {"http://other.example/", "External"},
      {"https://other.example/page", "External"},
      // Challenge hosts: exact host, default port.
      {"https://challenges.cloudflare.com/cdn-cgi/challenge-platform/h/b", "InView"},
      {"https://hcaptcha.com/1/api.js", "InView"},
      {"https://newassets.hcaptcha.com/captcha/v1/x/static/hcaptcha.html", "InView"},
      {"https://HCaptcha.com/", "InView"},
      {"https://sub.hcaptcha.com/", "External"},
      {"https://x.challenges.cloudflare.com/", "External"},
      {"https://hcaptcha.com:8443/", "External"},
      {"https://hcaptcha.com:443/", "InView"},
      {"http://hcaptcha.com/", "External"},
      // Challenge pages below a path prefix, compared on the parsed path byte for byte.
      {"https://www.google.com/recaptcha/api2/anchor?k=1", "InView"},
      {"https://www.recaptcha.net/recaptcha/api.js", "InView"},
      {"https://www.google.com/recaptcha", "External"},
      {"https://www.google.com/", "External"},
      {"https://www.google.com/RECAPTCHA/api2/anchor", "External"},
      {"https://www.google.com/%72ecaptcha/api2/anchor", "External"},
      {"https://www.google.com/recaptcha/../search", "External"},
      {"https://google.com/recaptcha/", "External"},
      {"https://www.google.com:444/recaptcha/", "External"},
      {"https://www.recaptcha.net/search", "External"},
      // about:
      {"about:blank", "InView"},
      {"about:blank#top", "InView"},
      {"about:srcdoc", "InView"},
      {"about:config", "Blocked:about"},
      {"about:BLANK", "Blocked:about"},
      {"about:blank/", "Blocked:about"},
      // blob: judged by the origin of the address in its path, user information not looked at.
      {"blob:https://ivra.example/3c7a8f0e-0000-4000-8000-000000000000", "InView"},
      {"blob:https://www.ivra.example/x", "InView"},
      {"blob:https://user@ivra.example/x", "InView"},
      {"blob:https://ivra.example:8443/x", "Blocked:blob_origin"},
      {"blob:http://ivra.example/x", "Blocked:blob_origin"},
      {"blob:https://challenges.cloudflare.com/x", "Blocked:blob_origin"},
      {"blob:3c7a8f0e-0000-4000-8000-000000000000", "Blocked:blob_origin"},
      {"blob:null/x", "Blocked:blob_origin"},
      // Every other scheme.
      {"mailto:someone@ivra.example", "External"},
      {"data:text/html,<p>x", "Blocked:data"},
      {"file:///etc/passwd", "Blocked:scheme"},
      {"tel:+82-2-0000-0000", "Blocked:scheme"},
      {"ivra-qor://app/inbox", "Blocked:scheme"},
      {"ftp://ivra.example/", "Blocked:scheme"},
      {"wss://ivra.example/", "Blocked:scheme"},
      {"javascript:alert(1)", "Blocked:scheme"},
      {"HTTPS://ivra.example/", "InView"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(classify_url(parse(c.url))), c.expected) << c.url;
}

TEST(UrlClass, OwnOriginIgnoresEverythingButSchemeHostAndPort) {
  struct Case {
    std::string_view url;
    bool own;
  };
  const Case cases[] = {
      {"https://user:secret@ivra.example/any/path?q#f", true},
      {"https://www.ivra.example", true},
      {"https://ivra.example:443", true},
      {"https://ivra.example:444/", false},
      {"http://ivra.example/", false},
      {"wss://ivra.example/", false},
      {"https://[::1]/", false},
      {"mailto:ivra.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_origin(parse(c.url)), c.own) << c.url;
}

// The expected tags are 32-bit FNV-1a test vectors of the serialized hosts ("" → 811c9dc5,
// "a" → e40c292c, "foobar" → bf9cf968); the port is never part of the hash.
TEST(UrlClass, HostTagHashesTheSerializedHost) {
  struct Case {
    std::string_view url;
    std::string_view tag;
  };
  const Case cases[] = {
      {"https://a/", "#e40c292c"},
      {"https://A:8443/x", "#e40c292c"},
      {"http://foobar/", "#bf9cf968"},
      {"https://FooBar./", "#ea1c6932"},
      {"file:///etc/passwd", "#811c9dc5"},
      {"http://[0:0::1]:8080/", "#6e4c4490"},
      {"http://0x7f.0.0.1/", "#08a3d11e"},
      {"ivra-qor://app/inbox", "#1f6a832c"},
      {"mailto:someone@ivra.example", "-"},
      {"about:blank", "-"},
      {"blob:https://ivra.example/x", "-"},
      {"data:,x", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_tag(parse(c.url)), c.tag) << c.url;
}

TEST(UrlClass, SchemeTagNamesOnlySchemesThatCannotBeAPlace) {
  struct Case {
    std::string_view url;
    std::string_view tag;
  };
  const Case cases[] = {
      {"https://ivra.example/", "https"},
      {"HTTP://ivra.example/", "http"},
      {"wss://ivra.example/", "wss"},
      {"file:///etc/passwd", "file"},
      {"blob:https://ivra.example/x", "blob"},
      {"javascript:alert(1)", "javascript"},
      {"tel:+8221234567", "tel"},
      {"sms:+8221234567", "sms"},
      {"ivra-qor://app/inbox", "ivra-qor"},
      // Links written without "//": the host is read as the scheme.
      {"payroll.corp.example:8080/q", "#16488720"},
      {"files.intranet.example:8443/report", "#6f6920c1"},
      {"localhost:3000/admin", "#0150773a"},
      {"intranet:80/", "#07602292"},
      // Schemes outside the list are tagged too, whatever they look like.
      {"chrome://settings", "#1018be33"},
      {"git+ssh://example.com/repo", "#e24dba52"},
  };
  for (const Case& c : cases) EXPECT_EQ(scheme_tag(parse(c.url)), c.tag) << c.url;
}

}  // namespace
}  // namespace ivra
