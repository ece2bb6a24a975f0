// The policy never sees the page's raw text: it parses the address the web engine has already
// serialized. These tests hold the parser to the engine's own answers (tests/data/url-engine/,
// collected from a real web view): every address the engine writes must read back as the same
// URL, and wherever the parser reads an input unlike the engine, that difference is listed here.
#include <gtest/gtest.h>

#include <cctype>
#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"
#include "url_rows.hpp"

namespace ivra {
namespace {

using nlohmann::json;
using test::parse_row;

std::vector<json> engine_rows() {
  std::ifstream file(std::string(IVRA_TEST_DATA) + "/url-engine/webkitgtk-2.50.json");
  EXPECT_TRUE(file) << "cannot open the engine table";
  std::vector<json> rows;
  for (json& row : json::parse(file)) {
    if (row.is_object()) rows.push_back(std::move(row));
  }
  return rows;
}

// The engine keeps a drive letter's "|" in a file address that has a host ("file://server/c|/x"),
// where the URL Standard writes "c:". That is the one place where the parser's href differs from the
// engine's; the host stays the same, and the policy blocks every file: address by its scheme, so
// the drive letter's form never reaches a decision.
std::string with_standard_drive_letter(const std::string& href) {
  constexpr std::string_view prefix = "file://";
  if (!href.starts_with(prefix)) return href;
  const std::size_t path = href.find('/', prefix.size());
  if (path == std::string::npos || path == prefix.size()) return href;
  const std::string_view rest = std::string_view(href).substr(path + 1);
  const bool drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == '|' &&
                     (rest.size() == 2 || rest[2] == '/');
  if (!drive) return href;
  std::string out = href;
  out[path + 2] = ':';
  return out;
}

TEST(EngineRoundTrip, EveryAddressTheEngineWritesReadsBackAsTheSameUrl) {
  int checked = 0;
  std::ostringstream failures;
  for (const json& row : engine_rows()) {
    if (!row.contains("href")) continue;
    ++checked;
    const std::string href = row["href"].get<std::string>();
    const auto url = Url::parse(href);
    if (!url) {
      failures << href << ": fails (" << url.error().message << ")\n";
      continue;
    }
    const std::string want_href = with_standard_drive_letter(href);
    const std::string want_host = row["host"].get<std::string>();
    const std::string want_hostname = row["hostname"].get<std::string>();
    if (url->href() != want_href || url->host() != want_host || url->hostname() != want_hostname) {
      failures << href << ": reads back as " << url->href() << " host " << url->host() << " hostname "
               << url->hostname() << "\n";
    }
  }
  EXPECT_GT(checked, 700);
  EXPECT_TRUE(failures.str().empty()) << failures.str();
}

// Inputs the parser reads unlike the engine, with the reason. Each must still differ, so that the
// list is looked at again when the engine's table is made anew.
struct EngineDifference {
  std::string_view input;
  std::string_view reason;
};

constexpr std::string_view ENGINE_REFUSES_XN_LABELS =
    "the engine still validates xn-- labels of an all-ASCII host and refuses it; the standard only "
    "lowercases it";

constexpr EngineDifference ENGINE_DIFFERENCES[] = {
    {"https://xn--/", ENGINE_REFUSES_XN_LABELS},
    {"https://xn--a/", ENGINE_REFUSES_XN_LABELS},
    {"https://a.b.c.xn--pokxncvks/", ENGINE_REFUSES_XN_LABELS},
    {"https://xn--1ug.example/", ENGINE_REFUSES_XN_LABELS},
    {"http://a.b.c.xn--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"http://10.0.0.xn--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"http://a.b.c.XN--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"http://a.b.c.Xn--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"http://10.0.0.XN--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"http://10.0.0.xN--pokxncvks", ENGINE_REFUSES_XN_LABELS},
    {"file://xn--/p", ENGINE_REFUSES_XN_LABELS},
    {"file://server/c|/x", "the engine keeps a drive letter's \"|\" after a host; the standard writes \"c:\""},
    {"http:/", "the engine refuses a special scheme with one slash and nothing else against a base"},
    {"\\a", "the engine reads \"\\\" as a slash in a non-special relative address; the standard does not"},
    {"\\/a", "as above: the engine then reads an authority (host \"a\")"},
    {"\\\\a", "as above"},
};

const EngineDifference* find_engine_difference(std::string_view input) {
  for (const EngineDifference& known : ENGINE_DIFFERENCES) {
    if (known.input == input) return &known;
  }
  return nullptr;
}

TEST(EngineRoundTrip, ParserReadsEachInputAsTheEngineDoesSaveTheListedDifferences) {
  std::ostringstream failures;
  std::set<const EngineDifference*> seen;
  for (const json& row : engine_rows()) {
    const auto url = parse_row(row);
    const std::string input = row["input"].get<std::string>();
    std::string difference;
    if (!row.contains("href")) {
      if (url) difference = "parses to " + url->href() + ", the engine refuses it";
    } else if (!url) {
      difference = "fails, the engine reads " + row["href"].get<std::string>();
    } else if (url->href() != row["href"].get<std::string>() || url->host() != row["host"].get<std::string>()) {
      difference = "reads " + url->href() + ", the engine " + row["href"].get<std::string>();
    }
    if (const EngineDifference* known = find_engine_difference(input)) {
      seen.insert(known);
      EXPECT_FALSE(difference.empty()) << input << " is listed as a difference but now reads as the engine does";
      continue;
    }
    if (!difference.empty()) failures << row.dump() << "\n    " << difference << "\n";
  }
  EXPECT_TRUE(failures.str().empty()) << failures.str();
  for (const EngineDifference& known : ENGINE_DIFFERENCES) {
    EXPECT_TRUE(seen.contains(&known)) << "listed difference " << known.input << " is no row of the table";
  }
}

}  // namespace
}  // namespace ivra
