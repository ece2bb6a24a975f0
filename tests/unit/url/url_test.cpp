// What the conformance data does not cover: ill-formed UTF-8, megabyte inputs, the piecewise
// host conversion, and the URL record the rest of the program reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "url/idna.hpp"
#include "url/url.hpp"

namespace ivra {
namespace {

// Appends whole units until at least total_bytes, so the result can exceed it by up to unit.size()
// - 1. For example, with the 7-byte "%2e%2e/" and 1048576 bytes, 149797 units give 1048579 bytes.
// The reserve avoids any reallocation.
std::string repeat(std::string_view unit, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + unit.size());
  while (out.size() < total_bytes) out += unit;
  return out;
}

// U+FFFD as percent-encoded UTF-8, nine bytes.
constexpr std::string_view FFFD = "%EF%BF%BD";

// Ill-formed bytes become U+FFFD once per maximal subpart, as a browser decodes them; in a domain
// U+FFFD is disallowed, in every other place it is percent-encoded.
TEST(Url, IllFormedUtf8IsReadAsReplacementCharacters) {
  struct Case {
    std::string_view input;
    std::optional<std::string> href;  // nothing: must fail
  };
  const std::string f = std::string(FFFD);
  // "\xC0\xAF" gives two replacements because \xC0 never starts a valid sequence. A surrogate
  // encoding gives three and an out-of-range four-byte sequence gives four. A truncated sequence
  // followed by "x" gives one replacement and keeps the x. A domain containing \xFF, even
  // percent-encoded as %FF, fails. A scheme containing it fails too.
  const Case cases[] = {
      {"https://a.example/\xFF", "https://a.example/" + f},
      {"https://a.example/?\xC3", "https://a.example/?" + f},
      {"https://a.example/#\xE2\x82", "https://a.example/#" + f},
      {"https://a.example/\xC0\xAF", "https://a.example/" + f + f},
      {"https://a.example/\xED\xA0\x80", "https://a.example/" + f + f + f},
      {"https://a.example/\xF4\x90\x80\x80", "https://a.example/" + f + f + f + f},
      {"https://a.example/\xE2\x82x", "https://a.example/" + f + "x"},
      {"data:\xF0\x9F\x98", "data:" + f},
      {"non-special://\xFF/", "non-special://" + f + "/"},
      {"https://user\xFF@a.example/", "https://user" + f + "@a.example/"},
      {"https://\xFF.example/", std::nullopt},
      {"https://a%FF.example/", std::nullopt},
      {"\xFF:x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input << " parsed to " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error().message;
      EXPECT_EQ(url->href(), *c.href) << c.input;
    }
  }
}

// A page controls the addresses it asks for: megabyte inputs of every shape must come back, with
// the result the standard gives, whatever the time they take (speed is the benchmark's business).
TEST(Url, MegabyteHostileInputsParse) {
  // MB is 1048576 bytes.
  constexpr std::size_t MB = 1 << 20;
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const std::expected<Url, UrlError>&)> check;
  };
  const auto parses_to_path = [](std::string path) {
    return [path](const std::expected<Url, UrlError>& url) {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(url->pathname(), path);
    };
  };
  const auto fails = [](const std::expected<Url, UrlError>& url) { EXPECT_FALSE(url); };
  const auto host_of_size = [](std::size_t size) {
    return [size](const std::expected<Url, UrlError>& url) {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(url->hostname().size(), size);
    };
  };
  const std::string slashes(MB, '/');
  const std::string dots(MB, '.');
  const std::string letters(MB, 'a');
  // Each 3-byte "é." becomes the 8-byte "xn--9ca.", and repeat yields whole units, so the hostname
  // is size / 3 * 8 bytes (1048578 / 3 * 8 = 2796208).
  const std::string idn_labels = repeat("\xC3\xA9.", MB);  // "é." → "xn--9ca."

  // Backslashes count as slashes under https. Dot-dot segments cannot climb above the root or past
  // a file drive letter. All @ signs but the last are percent-encoded into the username, as 3
  // bytes each. The final space of an opaque path before "?" becomes %20. A host ending in a
  // numeric label is read as IPv4 and fails.
  const std::vector<Case> cases = {
      {"slashes", "https://h/" + slashes, parses_to_path("/" + slashes)},
      {"percent dot-dot segments", "https://h/" + repeat("%2e%2e/", MB), parses_to_path("/")},
      {"dot-dot segments after names", "https://h/" + repeat("a/../", MB), parses_to_path("/")},
      {"single-dot segments", "https://h/" + repeat("./", MB), parses_to_path("/")},
      {"file drive letter kept under dot-dots", "file:///C:/" + repeat("../", MB), parses_to_path("/C:/")},
      {"backslashes", "https://h" + repeat("\\", MB), parses_to_path(slashes)},
      {"long ASCII host", "https://" + letters + "/", host_of_size(MB)},
      {"many ASCII labels", "https://" + repeat("a.", MB) + "/", host_of_size(MB)},
      {"dots only host", "https://" + dots + "/", host_of_size(MB)},
      {"many IDN labels", "https://" + idn_labels + "/", host_of_size(idn_labels.size() / 3 * 8)},
      {"one IDN label too long for Punycode", "https://" + repeat("\xC3\xA9", MB) + "/", fails},
      {"IPv4-like labels", "https://" + repeat("1.", MB) + "/", fails},
      {"huge IPv4 number", "https://0x" + std::string(MB, 'f') + "/", fails},
      {"huge port", "https://h:" + std::string(MB, '9') + "/", fails},
      {"at signs", "https://" + std::string(MB, '@') + "h/",
       [](const std::expected<Url, UrlError>& url) {
         ASSERT_TRUE(url) << url.error().message;
         EXPECT_EQ(url->username().size(), (MB - 1) * 3);
         EXPECT_EQ(url->hostname(), "h");
       }},
      {"IPv6 colons", "https://[" + std::string(MB, ':') + "]/", fails},
      {"unclosed bracket", "https://[" + letters, fails},
      {"no scheme", letters, fails},
      {"scheme-like letters", letters + ":", [](const std::expected<Url, UrlError>& url) { ASSERT_TRUE(url); }},
      {"opaque path of spaces before a query", "data:" + std::string(MB, ' ') + "?q",
       parses_to_path(std::string(MB - 1, ' ') + "%20")},
      {"ill-formed bytes in the query", "https://h/?" + std::string(MB, '\xFF'),
       [](const std::expected<Url, UrlError>& url) {
         ASSERT_TRUE(url) << url.error().message;
         EXPECT_EQ(url->search().size(), 1 + MB * FFFD.size());
       }},
      {"control characters around", std::string(MB / 2, ' ') + "https://h/" + std::string(MB / 2, '\t'),
       parses_to_path("/")},
  };
  for (const Case& c : cases) {
    // Names the case so that a failed check in the shared lambdas can be traced back to its input.
    SCOPED_TRACE(c.name);
    c.check(Url::parse(c.input));
  }
}

// Large domains are converted in pieces of whole labels; the result must be the one a single ICU
// call gives, including the Bidi rule that ICU applies across all labels of a name.
TEST(Url, PiecewiseDomainConversionMatchesOneWholeConversion) {
  // The labels mix Latin, Arabic and Hebrew letters, digits, a joiner, hyphen patterns, a
  // combining mark and xn-- forms. The Bidi rule applied across labels then decides many
  // combinations differently from each label alone.
  const std::vector<std::string> labels = {
      "a",         "1",       "\xD9\x8A" /* ي */, "xn--mhb", "\xC3\x9F" /* ß */, "-x", "", "\xD7\x90" "1" /* א1 */,
      "\xE2\x80\x8D" /* ZWJ */, "ab--c", "1a", "A\xCC\x81" /* A + combining acute */, "xn--a",
  };
  const std::vector<std::string> separators = {".", "\xE3\x80\x82" /* 。 */};
  std::vector<std::string> domains;
  for (const std::string& first : labels) {
    for (const std::string& second : labels) {
      for (const std::string& third : labels) {
        // Alternating the ideographic full stop by the running count puts both separators in every
        // position. With 13 labels, that makes 13^3 × 2 = 4394 domains.
        const std::string& separator = separators[domains.size() % separators.size()];
        domains.push_back(first + separator + second + "." + third);
        domains.push_back(first + "." + second + separator + third + separator);
      }
    }
  }
  // The maximum piece size means the domain is never split, which gives the reference conversion.
  constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();
  int failing = 0;
  for (const std::string& domain : domains) {
    const std::optional<std::string> whole = url_detail::domain_to_ascii(domain, WHOLE);
    if (!whole) ++failing;
    // Small piece sizes, down to zero, force the domain to be split into many pieces.
    for (const std::size_t piece_bytes : {0, 1, 4}) {
      EXPECT_EQ(url_detail::domain_to_ascii(domain, piece_bytes), whole)
          << "domain \"" << domain << "\" in pieces of " << piece_bytes;
    }
  }
  // The table must exercise both outcomes, or it proves nothing about the Bidi probes.
  EXPECT_GT(failing, 100);
  // At least 100 successes are required as well as 100 failures.
  EXPECT_LT(failing, static_cast<int>(domains.size()) - 100);
}

TEST(Url, RecordKeepsHostKindAndOnlyNonDefaultPorts) {
  struct Case {
    std::string_view input;
    Url::HostKind kind;
    std::string_view serialized_host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"https://Ivra.EXAMPLE:443/", Url::HostKind::Domain, "ivra.example", std::nullopt},
      {"https://ivra.example:8443/", Url::HostKind::Domain, "ivra.example", 8443},
      {"http://0x7f.1:80/", Url::HostKind::Ipv4, "127.0.0.1", std::nullopt},
      {"wss://[0:0::1]:443/", Url::HostKind::Ipv6, "[::1]", std::nullopt},
      {"ivra-qor://APP:8080/x", Url::HostKind::Opaque, "APP", 8080},
      {"ivra-qor:///x", Url::HostKind::Empty, "", std::nullopt},
      {"file://localhost/x", Url::HostKind::Empty, "", std::nullopt},
      {"mailto:a@ivra.example", Url::HostKind::None, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    // has_host must be false only for HostKind::None. An Empty host still counts as a host.
    EXPECT_EQ(url->has_host(), c.kind != Url::HostKind::None) << c.input;
    EXPECT_EQ(url->serialized_host(), c.serialized_host) << c.input;
    EXPECT_EQ(url->port_number(), c.port) << c.input;
  }
}

}  // namespace
}  // namespace ivra
