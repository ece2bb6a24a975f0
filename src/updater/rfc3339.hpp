#pragma once
// RFC 3339 date-time with a mandatory offset ("2024-05-01T09:30:00Z", "...+09:00").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ivra {

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
  std::string text;        // the original text
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);  // error: a message

// POSIX time of the instant (fraction dropped); none for a leap second, which POSIX time cannot
// name.
std::optional<std::int64_t> to_unix_seconds(const DateTime& time);

// "YYYY-MM-DDTHH:MM:SSZ" for a POSIX time between the years 0000 and 9999.
std::string format_rfc3339_utc(std::int64_t unix_seconds);

}  // namespace ivra
