// The web-platform-tests URL conformance data, run the way its URL constructor and toascii tests
// run it: every row must parse or fail as the file says, with every component it names.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"
#include "url_rows.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::parse_row;

json load(const std::string& name) {
  std::ifstream file(std::string(IVRA_TEST_DATA) + "/wpt-url/" + name);
  EXPECT_TRUE(file) << "cannot open " << name;
  return json::parse(file);
}

// Rows this parser is known to answer differently, by input, with the reason. A row listed here
// must still differ: when the platform changes, the list has to be looked at again.
struct KnownDifference {
  std::string_view input;
  std::string_view reason;
};

// Each needs UTS #46 data newer than ICU 72's (Unicode 15.0), the newest ICU Debian 12 has; the web
// engine links the same ICU and reads these hosts as this parser does.
constexpr KnownDifference TOASCII_DIFFERENCES[] = {
    {"look\xE1\xA0\x8Eout.net", "U+180E MONGOLIAN VOWEL SEPARATOR: disallowed in ICU 72's data, ignored now"},
    {"look\xE2\x81\xABout.net", "U+206B ACTIVATE SYMMETRIC SWAPPING: disallowed in ICU 72's data, ignored now"},
    {"\xD3\x80.com", "U+04C0 CYRILLIC LETTER PALOCHKA: disallowed in ICU 72's data, mapped to U+04CF now"},
    {"\xF0\xAF\xA1\xA8.com", "U+2F868 CJK COMPATIBILITY IDEOGRAPH: disallowed in ICU 72's data, mapped to U+36FC now"},
    {"\xE2\x86\x83.com", "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed in ICU 72's data, mapped to U+2184 now"},
    {"\xE1\xBA\x9E.com", "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in ICU 72's data (ss.com), to U+00DF now"},
    {"\xE1\xBA\x9E.foo.com", "U+1E9E LATIN CAPITAL LETTER SHARP S, as above (ss.foo.com)"},
};

const KnownDifference* find_known_difference(std::string_view input) {
  for (const KnownDifference& known : TOASCII_DIFFERENCES) {
    if (known.input == input) return &known;
  }
  return nullptr;
}

// Lists every component that differs from the row, empty when the row passes.
std::string compare_row(const json& row, const std::expected<Url, UrlError>& url) {
  const bool expect_failure = row.value("failure", false);
  if (expect_failure) return url ? "parsed to " + url->href() + " but must fail" : "";
  if (!url) return "failed (" + url.error().message + ") but must parse";

  const std::pair<const char*, std::string> components[] = {
      {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
      {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},         {"origin", url->origin()},
  };
  std::string differences;
  for (const auto& [name, actual] : components) {
    if (!row.contains(name)) continue;
    const std::string expected = row[name].get<std::string>();
    if (actual != expected) differences += std::string(name) + " is \"" + actual + "\", want \"" + expected + "\"; ";
  }
  return differences;
}

TEST(WptUrl, EveryRowOfUrlTestDataParsesAsExpected) {
  const json rows = load("urltestdata.json");
  int total = 0;
  std::vector<std::string> failures;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    ++total;
    const std::string difference = compare_row(row, parse_row(row));
    if (!difference.empty()) failures.push_back(row.dump() + "\n    " + difference);
  }
  std::ostringstream report;
  for (const std::string& failure : failures) report << failure << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << total << " rows differ:\n" << report.str();
  std::cout << "urltestdata.json: " << total - static_cast<int>(failures.size()) << "/" << total << " passed\n";
}

// The toascii rows go through a whole URL, "https://<input>/x", as the WPT runner does, so the
// host parser's percent-decoding and forbidden code points take part.
TEST(WptUrl, EveryRowOfToAsciiGivesTheExpectedHost) {
  const json rows = load("toascii.json");
  int total = 0;
  int passed = 0;
  std::vector<std::string> failures;
  std::set<const KnownDifference*> known_seen;
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    ++total;
    const std::string input = row["input"].get<std::string>();
    const auto url = Url::parse("https://" + input + "/x");
    std::string difference;
    if (row["output"].is_null()) {
      if (url) difference = "parsed to " + url->href() + " but must fail";
    } else if (!url) {
      difference = "failed (" + url.error().message + ") but must parse";
    } else {
      const std::string output = row["output"].get<std::string>();
      if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
          url->href() != "https://" + output + "/x") {
        difference = "href is " + url->href() + ", want https://" + output + "/x";
      }
    }
    if (const KnownDifference* known = find_known_difference(input)) {
      known_seen.insert(known);
      EXPECT_FALSE(difference.empty()) << row.dump() << " is listed as a known difference but now passes";
      continue;
    }
    if (difference.empty()) {
      ++passed;
    } else {
      failures.push_back(row.dump() + "\n    " + difference);
    }
  }
  std::ostringstream report;
  for (const std::string& failure : failures) report << failure << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << total << " rows differ:\n" << report.str();
  for (const KnownDifference& known : TOASCII_DIFFERENCES) {
    EXPECT_TRUE(known_seen.contains(&known)) << "known difference \"" << known.input << "\" is no row of the data";
  }
  std::cout << "toascii.json: " << passed << "/" << total << " passed, " << known_seen.size()
            << " known difference(s)\n";
}

}  // namespace
}  // namespace ivra
