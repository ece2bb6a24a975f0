/*
 * Tests the RFC 3339 parser against a JSON corpus of valid and invalid timestamps. It also checks
 * that parsed fields keep the local time and offset as written, and that format_rfc3339_utc output
 * parses back to the same Unix seconds.
 */
#include "updater/rfc3339.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace ivra {
namespace {

// The first nine fraction digits as nanoseconds: ".52" is 520000000.
std::uint32_t nanoseconds_of(std::string fraction) {
  // The fraction includes its leading dot. substr drops the dot and keeps at most nine digits, and
  // resize pads to nine on the right, so ".52" becomes "520000000".
  if (fraction.empty()) return 0;
  fraction = fraction.substr(1, 9);
  fraction.resize(9, '0');
  return static_cast<std::uint32_t>(std::stoul(fraction));
}

TEST(Rfc3339, CorpusRowsParseToTheirInstantOrAreRejected) {
  const auto doc = nlohmann::json::parse(test::read_file(IVRA_TEST_DATA "/rfc3339.json"));
  for (const auto& row : doc["cases"]) {
    const std::string input = row["input"];
    const auto parsed = parse_rfc3339(input);
    if (!row["valid"].get<bool>()) {
      ASSERT_FALSE(parsed) << "accepted " << input;
      EXPECT_FALSE(parsed.error().empty()) << input;
      continue;
    }
    ASSERT_TRUE(parsed) << input << ": " << parsed.error();
    EXPECT_EQ(parsed->text, input);
    // A null unix_seconds marks a leap second: the parser keeps second 60, but to_unix_seconds has
    // no value for it.
    if (row["unix_seconds"].is_null()) {
      EXPECT_EQ(parsed->second, 60) << input;
      EXPECT_EQ(to_unix_seconds(*parsed), std::nullopt) << input;
    } else {
      EXPECT_EQ(to_unix_seconds(*parsed), row["unix_seconds"].get<std::int64_t>()) << input;
      EXPECT_EQ(parsed->nanosecond, nanoseconds_of(row["fraction"])) << input;
    }
  }
}

TEST(Rfc3339, FieldsKeepTheLocalTimeAndTheOffset) {
  const auto east = parse_rfc3339("2024-05-01T18:30:00+09:00");
  ASSERT_TRUE(east);
  EXPECT_EQ((std::array{east->year, east->month, east->day, east->hour, east->minute, east->second}),
            (std::array{2024, 5, 1, 18, 30, 0}));
  // An offset of +09:00 is 9 × 60 = 540 minutes; below, -08:30 is -(8 × 60 + 30) = -510.
  EXPECT_EQ(east->offset_minutes, 540);
  const auto west = parse_rfc3339("1996-12-19T16:39:57.000000001-08:30");
  ASSERT_TRUE(west);
  EXPECT_EQ(west->offset_minutes, -510);
  EXPECT_EQ(west->nanosecond, 1u);
}

TEST(Rfc3339, UtcFormatRoundTripsThroughTheParser) {
  struct Row {
    std::int64_t seconds;
    const char* text;
  };
  // The rows run from year 0000 to 9999, including negative seconds before 1970.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_rfc3339_utc(row.seconds), row.text);
    const auto parsed = parse_rfc3339(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(to_unix_seconds(*parsed), row.seconds) << row.text;
  }
}

}  // namespace
}  // namespace ivra
