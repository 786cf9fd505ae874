#include "common/date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace varnel {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 1899-12-30, the day count's origin, to 1970-01-01, the system clock's.
constexpr std::int64_t kUnixEpochDays = 25'569;

bool IsLeapYear(std::int32_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(std::int64_t days, std::int32_t& year, std::int32_t& month, std::int32_t& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<std::int32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<std::int32_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = static_cast<std::int32_t>(year_of_era + era * 400 + (month <= 2));
}

// A day count and a time of day make one value; before the origin the time is subtracted, so that
// the fraction's absolute value stays the time of day.
TDateTime Compose(std::int64_t days, std::int64_t time_ms) {
  const double time = static_cast<double>(time_ms) / kMsPerDay;
  return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}

// Splits a value, rounded to the millisecond, into its day count and its time of day.
void Split(TDateTime value, std::int64_t& days, std::int64_t& time_ms) {
  // Day and time are rounded apart: before the origin the time counts away from zero, so rounding
  // the value as a whole would carry a time close to midnight into the day before, not the next.
  const double whole = std::trunc(value);
  days = static_cast<std::int64_t>(whole);
  time_ms = std::llround(std::fabs(value - whole) * kMsPerDay);  // halves away from zero
  if (time_ms == kMsPerDay) {
    ++days;  // the next midnight, whatever the sign of the day count
    time_ms = 0;
  }
}

// A field of the date-time text: exactly `width` decimal digits from 1-based `position`.
std::int32_t ReadField(std::string_view text, std::size_t position, std::size_t width) {
  const std::size_t start = position - 1;
  if (text.size() < start + width) {
    throw EConvertError("\"" + std::string(text.substr(start < text.size() ? start : text.size())) +
                        "\" is not a valid integer");
  }
  std::int32_t value = 0;
  for (std::size_t i = start; i < start + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      throw EConvertError("\"" + std::string(text.substr(start, width)) +
                          "\" is not a valid integer");
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::int64_t EncodeDate(std::int32_t year, std::int32_t month, std::int32_t day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    throw EConvertError("Invalid date: " + std::to_string(year) + "-" + std::to_string(month) +
                        "-" + std::to_string(day));
  }
  return DaysFromCivil(year, month, day) + kUnixEpochDays;
}

std::int64_t EncodeTime(std::int32_t hour, std::int32_t minute, std::int32_t second,
                        std::int32_t millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    throw EConvertError("Invalid time: " + std::to_string(hour) + ":" + std::to_string(minute) +
                        ":" + std::to_string(second) + "." + std::to_string(millisecond));
  }
  return ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
}

std::int64_t UnixMsNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

TDateTime FromUnixMs(std::int64_t unix_ms) {
  // Floor division keeps the time of day right for instants before 1970.
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t time_ms = unix_ms % kMsPerDay;
  if (time_ms < 0) {
    time_ms += kMsPerDay;
    --days;
  }
  return Compose(days + kUnixEpochDays, time_ms);
}

// Fixes both start-up values while the program loads, before any thread exists.
[[maybe_unused]] const bool start_up_values_fixed = (LocalTimeOffset(), EmptyDate(), true);

}  // namespace

TDateTime EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, std::int32_t millisecond) {
  const std::int64_t days = EncodeDate(year, month, day);
  return Compose(days, EncodeTime(hour, minute, second, millisecond));
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  std::int64_t days = 0;
  std::int64_t time_ms = 0;
  Split(value, days, time_ms);
  TDateTimeParts parts;
  CivilFromDays(days - kUnixEpochDays, parts.year, parts.month, parts.day);
  parts.millisecond = static_cast<std::int32_t>(time_ms % 1000);
  parts.second = static_cast<std::int32_t>(time_ms / 1000 % 60);
  parts.minute = static_cast<std::int32_t>(time_ms / 60'000 % 60);
  parts.hour = static_cast<std::int32_t>(time_ms / 3'600'000);
  return parts;
}

std::string DateTimeToISO(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return text;
}

TDateTime ISOToDateTime(std::string_view text) {
  // Fields are read and checked in this order, so the first bad one names the error.
  const std::int32_t day = ReadField(text, 9, 2);
  const std::int32_t month = ReadField(text, 6, 2);
  const std::int32_t year = ReadField(text, 1, 4);
  const std::int64_t days = EncodeDate(year, month, day);
  const std::int32_t second = ReadField(text, 18, 2);
  const std::int32_t minute = ReadField(text, 15, 2);
  const std::int32_t hour = ReadField(text, 12, 2);
  return Compose(days, EncodeTime(hour, minute, second, 0));
}

TDateTime TruncToHour(TDateTime value) {
  std::int64_t days = 0;
  std::int64_t time_ms = 0;
  Split(value, days, time_ms);
  return Compose(days, time_ms - time_ms % 3'600'000);
}

std::int32_t ComputeLocalTimeOffset() {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::int32_t LocalTimeOffset() {
  static const std::int32_t offset = ComputeLocalTimeOffset();
  return offset;
}

TDateTime EmptyDate() {
  static const TDateTime empty = ISOToDateTime("0001-01-01T00:00:00");
  return empty;
}

TDateTime NowLocal() {
  const std::int64_t unix_ms = UnixMsNow();
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return FromUnixMs(unix_ms + static_cast<std::int64_t>(local.tm_gmtoff) * 1000);
}

TDateTime NowUTC() {
  return FromUnixMs(UnixMsNow());
}

}  // namespace varnel
