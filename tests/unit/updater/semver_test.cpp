/*
 * Checks the Semver parser and precedence rules against a shared JSON corpus, then checks the
 * update decision against an inline table. corpus() loads the file once and every corpus-driven
 * test reads a different section of it: valid and invalid spellings, pairwise comparisons, and
 * strictly increasing chains. version() parses a string for the precedence and update tests, so a
 * bad entry in any table fails at its source instead of passing silently. is_update_offered is
 * exercised without and with downgrades allowed.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace ivra {
namespace {

// The function-local static parses the corpus on first use only, so every test shares one
// document.
const nlohmann::json& corpus() {
  static const nlohmann::json doc = nlohmann::json::parse(test::read_file(IVRA_TEST_DATA "/semver.json"));
  return doc;
}

Semver version(std::string_view text) {
  auto parsed = Semver::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  // On a parse failure the EXPECT is recorded and a default Semver is returned, so the caller
  // keeps running and reports every row.
  return parsed.value_or(Semver{});
}

TEST(Semver, ValidVersionsParseIntoTheirPartsAndPrintBackUnchanged) {
  for (const auto& row : corpus()["valid"]) {
    const std::string text = row["v"];
    const auto parsed = Semver::parse(text);
    // Numbers are compared as decimal strings so that corpus entries wider than 64 bits can be
    // written exactly. Such rows must be refused, not truncated.
    if (!row["fits_uint64"].get<bool>()) {
      EXPECT_FALSE(parsed) << text << " does not fit 64-bit numbers and must not be called valid";
      continue;
    }
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(std::to_string(parsed->major), row["major"].get<std::string>()) << text;
    EXPECT_EQ(std::to_string(parsed->minor), row["minor"].get<std::string>()) << text;
    EXPECT_EQ(std::to_string(parsed->patch), row["patch"].get<std::string>()) << text;
    EXPECT_EQ(parsed->pre, row["prerelease"].get<std::vector<std::string>>()) << text;
    EXPECT_EQ(parsed->build, row["build"].get<std::vector<std::string>>()) << text;
    // Printing must reproduce the input byte for byte, including the prerelease and build
    // identifiers.
    EXPECT_EQ(parsed->to_string(), text);
  }
}

TEST(Semver, InvalidVersionsAreRejectedWithAMessage) {
  for (const auto& row : corpus()["invalid"]) {
    const std::string text = row["v"];
    const auto parsed = Semver::parse(text);
    ASSERT_FALSE(parsed) << "accepted " << text;
    EXPECT_FALSE(parsed.error().empty()) << text;
  }
}

TEST(Semver, PrecedenceMatchesTheComparisonTable) {
  for (const auto& row : corpus()["comparisons"]) {
    const std::string a = row["a"];
    const std::string b = row["b"];
    const int expected = row["cmp"];
    const auto order = semver_precedence(version(a), version(b));
    // Maps whatever the precedence function returns onto -1, 0 or 1 so it can be compared with the
    // table's cmp.
    const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, expected) << a << " vs " << b;
  }
}

TEST(Semver, PrecedenceChainsAreStrictlyIncreasing) {
  for (const auto& [name, chain] : corpus()["precedence_chains_strictly_increasing"].items()) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // Every pair i < j is checked, not just neighbours, so a chain also tests transitivity. Both
      // directions are tested to catch an asymmetric comparison.
      for (std::size_t j = i + 1; j < chain.size(); ++j) {
        const std::string lower = chain[i];
        const std::string higher = chain[j];
        EXPECT_TRUE(semver_precedence(version(lower), version(higher)) < 0) << name << ": " << lower << " < " << higher;
        EXPECT_TRUE(semver_precedence(version(higher), version(lower)) > 0) << name << ": " << higher << " > " << lower;
      }
    }
  }
}

TEST(Semver, UpdateIsOfferedForNewerPrecedenceOrNewerBuild) {
  struct Row {
    const char* release;
    const char* running;
    bool allow_downgrades;
    bool offered;
  };
  // Numbers compare numerically: 1.2.0 against 1.10.0 is 2 < 10, so no offer. Numeric build
  // identifiers compare as numbers too (+10 over +9), while +001 and +1 count as equal unless
  // downgrades are allowed.
  const Row rows[] = {
      {"1.2.0", "0.1.0", false, true},
      {"1.0.0", "1.0.0", false, false},
      {"0.9.9", "1.0.0", false, false},
      {"1.2.0", "1.10.0", false, false},
      {"0.1.0-rc.1", "0.1.0", false, false},
      {"0.1.1-rc.1", "0.1.0", false, true},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", false, true},
      // Build metadata orders otherwise equal versions: a rebuild reaches the older build.
      {"1.0.0+1", "1.0.0", false, true},
      {"1.0.0", "1.0.0+1", false, false},
      {"1.0.0+2", "1.0.0+1", false, true},
      {"1.0.0+1", "1.0.0+2", false, false},
      {"1.0.0+10", "1.0.0+9", false, true},
      {"1.0.0+beta", "1.0.0+alpha", false, true},
      {"1.0.0+1", "1.0.0+1", false, false},
      {"1.0.0+001", "1.0.0+1", false, false},
      // Pre-release precedence wins over build metadata.
      {"1.0.0-rc.1+9", "1.0.0+1", false, false},
      // With downgrades allowed any difference at all is offered.
      {"0.9.0", "1.0.0", true, true},
      {"1.0.0+a", "1.0.0+b", true, true},
      {"1.0.0+001", "1.0.0+1", true, true},
      {"1.0.0", "1.0.0", true, false},
  };
  // A failed parse inside version() also fails the row, since its default value would compare
  // wrongly.
  for (const auto& row : rows) {
    EXPECT_EQ(is_update_offered(version(row.release), version(row.running), row.allow_downgrades), row.offered)
        << row.release << " over " << row.running << (row.allow_downgrades ? " (downgrades allowed)" : "");
  }
}

}  // namespace
}  // namespace ivra
