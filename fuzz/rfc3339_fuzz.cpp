// The RFC 3339 date-time parser on arbitrary text. A date it accepts must name a real instant (month
// lengths, leap years, field ranges checked here independently of the parser), keep its original
// text, and convert to POSIX time and back to the same instant.
#include "fuzz_support.hpp"
#include "updater/rfc3339.hpp"

namespace {

using ivra::fuzz::require;

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// POSIX time of 0000-01-01T00:00:00Z and of the first second after 9999-12-31T23:59:59Z.
constexpr std::int64_t FIRST_FORMATTED = -62167219200;
constexpr std::int64_t PAST_LAST_FORMATTED = 253402300800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ivra::fuzz::as_text(data, size);
  const auto time = ivra::parse_rfc3339(text);
  if (!time) return 0;
  const std::string shown(text);
  require(time->text == text, "the original text is kept", shown);
  require(time->year >= 0 && time->year <= 9999 && time->month >= 1 && time->month <= 12, "year and month in range",
          shown);
  require(time->day >= 1 && time->day <= days_in_month(time->year, time->month), "the day exists", shown);
  require(time->hour <= 23 && time->minute <= 59 && time->second <= 60 && time->hour >= 0 && time->minute >= 0 &&
              time->second >= 0,
          "time of day in range", shown);
  require(time->nanosecond < 1'000'000'000, "fraction below one second", shown);
  require(time->offset_minutes > -24 * 60 && time->offset_minutes < 24 * 60, "offset below a day", shown);

  const auto seconds = ivra::to_unix_seconds(*time);
  require(seconds.has_value() == (time->second != 60), "only a leap second has no POSIX time", shown);
  if (!seconds || *seconds < FIRST_FORMATTED || *seconds >= PAST_LAST_FORMATTED) return 0;
  const std::string utc = ivra::format_rfc3339_utc(*seconds);
  const auto again = ivra::parse_rfc3339(utc);
  require(again.has_value(), "the UTC form parses", shown + " -> " + utc);
  require(ivra::to_unix_seconds(*again) == seconds, "the UTC form names the same instant", shown + " -> " + utc);
  return 0;
}
