// RFC 3339 section 5.6 "date-time", with the section 5.7 restrictions on day of month and leap
// seconds.
#include "updater/rfc3339.hpp"

namespace ivra {

namespace {

// Used to bring the UTC minute of the day back into the range 0 to 1439 in the leap-second check.
constexpr int MINUTES_PER_DAY = 24 * 60;
// A fraction is scaled to this many digits: shorter ones are padded with zeros, longer ones cut.
constexpr int NANOSECOND_DIGITS = 9;

// A cursor over the text that reads the fixed-width fields of the grammar.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t position() const { return pos_; }

  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // ASCII digits only: other scripts' digits are not part of the grammar.
  std::optional<int> digits(std::size_t count) {
    // pos_ never passes text_.size(), so this subtraction cannot wrap; too few characters left
    // fails without moving the cursor.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      // A non-digit fails with pos_ unchanged, so a failure message points at the start of the
      // field.
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // Can return an empty run; read_fraction takes that to mean no digit followed the point.
  std::string_view digit_run() {
    const std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

using Result = std::expected<DateTime, std::string>;

// The position is wherever the reader stopped: for "2024x05" the year is read, "-" is missing, and
// the message says position 4.
std::unexpected<std::string> fail(const Reader& reader, std::string_view what) {
  return std::unexpected("expected " + std::string(what) + " at position " + std::to_string(reader.position()));
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1 to 12, because it indexes DAYS; read_full_date checks the month before
  // calling this.
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// Read a two-digit field followed by its separator (none for the last field of a group).
bool read_field(Reader& reader, std::size_t width, int& field, std::optional<char> separator) {
  const auto value = reader.digits(width);
  if (!value) return false;
  field = *value;
  // With no separator the field alone is enough.
  return !separator || reader.take(*separator);
}

// full-date = date-fullyear "-" date-month "-" date-mday
std::expected<void, std::string> read_full_date(Reader& reader, DateTime& out) {
  if (!read_field(reader, 4, out.year, '-')) return fail(reader, "a four-digit year and \"-\"");
  if (!read_field(reader, 2, out.month, '-')) return fail(reader, "a two-digit month and \"-\"");
  if (!read_field(reader, 2, out.day, std::nullopt)) return fail(reader, "a two-digit day");
  // Must stay before the day check, which calls days_in_month with this month.
  if (out.month < 1 || out.month > 12) return std::unexpected("month " + std::to_string(out.month) + " out of range");
  if (out.day < 1 || out.day > days_in_month(out.year, out.month)) {
    return std::unexpected("day " + std::to_string(out.day) + " out of range for the month");
  }
  return {};
}

// time-secfrac = "." 1*DIGIT; digits beyond nanoseconds are read and dropped.
std::expected<void, std::string> read_fraction(Reader& reader, DateTime& out) {
  // The fraction is optional: without a "." nanosecond stays 0.
  if (!reader.take('.')) return {};
  const std::string_view digits = reader.digit_run();
  if (digits.empty()) return fail(reader, "a digit after the decimal point");
  std::uint32_t nanos = 0;
  for (int i = 0; i < NANOSECOND_DIGITS; ++i) {
    const std::size_t index = static_cast<std::size_t>(i);
    // ".5" gives 500000000 and ".1234567891" gives 123456789; nine digits at most 999999999, so
    // nanos never overflows.
    nanos = nanos * 10 + (index < digits.size() ? static_cast<std::uint32_t>(digits[index] - '0') : 0);
  }
  out.nanosecond = nanos;
  return {};
}

// partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
std::expected<void, std::string> read_partial_time(Reader& reader, DateTime& out) {
  if (!read_field(reader, 2, out.hour, ':')) return fail(reader, "a two-digit hour and \":\"");
  if (!read_field(reader, 2, out.minute, ':')) return fail(reader, "a two-digit minute and \":\"");
  if (!read_field(reader, 2, out.second, std::nullopt)) return fail(reader, "a two-digit second");
  // The fields are read from digits only, so they cannot be negative; second 60 passes here and is
  // checked against the offset once it is known.
  if (out.hour > 23) return std::unexpected("hour " + std::to_string(out.hour) + " out of range");
  if (out.minute > 59) return std::unexpected("minute " + std::to_string(out.minute) + " out of range");
  if (out.second > 60) return std::unexpected("second " + std::to_string(out.second) + " out of range");
  return read_fraction(reader, out);
}

// time-offset = "Z" / ("+" / "-") time-hour ":" time-minute
std::expected<void, std::string> read_offset(Reader& reader, DateTime& out) {
  // RFC 3339 lets "Z" be written in lower case.
  if (reader.take('Z') || reader.take('z')) {
    out.offset_minutes = 0;
    return {};
  }
  int sign = 0;
  if (reader.take('+')) {
    sign = 1;
  } else if (reader.take('-')) {
    sign = -1;
  } else {
    return fail(reader, "\"Z\" or a numeric offset");
  }
  int hours = 0;
  int minutes = 0;
  if (!read_field(reader, 2, hours, ':')) return fail(reader, "a two-digit offset hour and \":\"");
  if (!read_field(reader, 2, minutes, std::nullopt)) return fail(reader, "a two-digit offset minute");
  // This limits an offset to plus or minus 1439 minutes.
  if (hours > 23 || minutes > 59) return std::unexpected("offset out of range");
  out.offset_minutes = sign * (hours * 60 + minutes);
  return {};
}

// Section 5.7: a leap second is the 61st second of the last minute of a UTC day, so its local
// time must be 23:59 once the offset is taken away.
bool is_valid_leap_second(const DateTime& time) {
  const int local = time.hour * 60 + time.minute;
  // C++ % keeps the sign of a negative dividend, so MINUTES_PER_DAY is added back: 08:59:60+09:00
  // gives 539 - 540 = -1, which becomes 1439, so it is a valid leap second.
  const int utc = ((local - time.offset_minutes) % MINUTES_PER_DAY + MINUTES_PER_DAY) % MINUTES_PER_DAY;
  return utc == MINUTES_PER_DAY - 1;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the era-based civil-date formula).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // The year is taken to start in March, putting February 29 at its end; for 1970-01-01 this gives
  // year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 584388 + 135080 -
  // 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds toward negative infinity so years before 0 land in the era below.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // Rounds toward negative infinity so days before the epoch's era start land in the era below.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February belong to the following calendar year under the March-based count.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_padded(std::string& out, std::int64_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  // Only pads: a value longer than width is written whole.
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Floor division: floor_div(-1, 86400) is -1, where plain / gives 0, so format_rfc3339_utc(-1)
// yields 1969-12-31T23:59:59Z.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  DateTime out;
  Reader reader(text);
  // Each stage fills its own fields of out and passes its message up unchanged.
  if (auto date = read_full_date(reader, out); !date) return std::unexpected(date.error());
  // RFC 3339 lets "T" be written in lower case.
  if (!reader.take('T') && !reader.take('t')) return fail(reader, "\"T\" between date and time");
  if (auto time = read_partial_time(reader, out); !time) return std::unexpected(time.error());
  if (auto offset = read_offset(reader, out); !offset) return std::unexpected(offset.error());
  // Trailing text, even a single space, rejects the whole date-time.
  if (!reader.at_end()) return fail(reader, "the end of the date-time");
  // Checked only after the offset is read, because whether 23:59 holds depends on it.
  if (out.second == 60 && !is_valid_leap_second(out)) {
    return std::unexpected("a leap second is only valid at 23:59:60 UTC");
  }
  // text is compared by operator==, so one instant written two ways gives unequal values.
  out.text = std::string(text);
  return out;
}

std::optional<std::int64_t> to_unix_seconds(const DateTime& time) {
  // A leap second has no POSIX time, so it is refused rather than folded into the next second.
  if (time.second == 60) return std::nullopt;
  const std::int64_t days = days_from_civil(time.year, time.month, time.day);
  // The offset is east of UTC, so it is subtracted: 2024-05-01T09:30:00+09:00 is 00:30 UTC.
  return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second -
         static_cast<std::int64_t>(time.offset_minutes) * 60;
}

std::string format_rfc3339_utc(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  // floor_div keeps in_day in 0 to 86399 for times before 1970 too.
  const std::int64_t in_day = unix_seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  std::string out;
  append_padded(out, date.year, 4);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, in_day / 3600, 2);
  out += ':';
  // Whole minutes in the day, modulo 60, give the minute of the hour.
  append_padded(out, in_day / 60 % 60, 2);
  out += ':';
  append_padded(out, in_day % 60, 2);
  out += 'Z';
  return out;
}

}  // namespace ivra
