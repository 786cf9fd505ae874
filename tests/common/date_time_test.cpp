/*
 * Checks the conversions between calendar fields, ISO text and a TDateTime, a count of days from
 * 1899-12-30 whose fraction is the time of day. Most tests encode or parse a value, turn it back
 * and compare both ends, so a fault on either side shows. Before the origin the fraction still
 * runs forward from midnight although the number is negative: -1.25 is 06:00 on 1899-12-29. Plain
 * arithmetic on negative values therefore goes wrong, and the tables keep cases on both sides of
 * zero. The last tests change the process time zone and compare the offset and the clocks with it.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <optional>
#include <string>

#include "support/scoped_time_zone.h"

namespace varnel {
namespace {

// One millisecond as a part of a day, about 1.16e-8. The tests allow a tenth of it: more than the
// spacing of doubles near 2958465 (about 4.7e-10), yet far too little to hide a wrong millisecond.
constexpr double kMsInDays = 1.0 / 86'400'000;

using testing::ScopedTimeZone;

TEST(DateTimeTest, EncodesKnownValuesAndWritesThemAsText) {
  struct Case {
    TDateTimeParts parts;
    double value;  // NAN: not checked
    const char* iso;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0, "1899-12-30T00:00:00"},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25, "1899-12-29T06:00:00"},
      {{1899, 12, 29, 18, 0, 0, 0}, -1.75, "1899-12-29T18:00:00"},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0, "1970-01-01T00:00:00"},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5, "2000-01-01T12:00:00"},
      {{1, 1, 1, 0, 0, 0, 0}, -693593.0, "0001-01-01T00:00:00"},
      {{2024, 3, 5, 7, 8, 9, 750}, NAN, "2024-03-05T07:08:09"},
      {{1800, 1, 2, 7, 8, 9, 999}, NAN, "1800-01-02T07:08:09"},
      {{1600, 2, 29, 23, 59, 59, 1}, NAN, "1600-02-29T23:59:59"},
      {{1900, 3, 1, 0, 0, 1, 0}, NAN, "1900-03-01T00:00:01"},
      {{9999, 12, 31, 23, 59, 59, 999}, NAN, "9999-12-31T23:59:59"},
  };
  for (const Case& c : cases) {
    const TDateTimeParts& p = c.parts;
    const TDateTime value =
        EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
    // NAN equals nothing, itself included, so without this test the unchecked rows would fail.
    if (!std::isnan(c.value)) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.iso;
    }
    // The text is cut, not rounded: 9999-12-31 23:59:59.999 has to end in :59, as rounding up
    // would leave the four-digit years.
    EXPECT_EQ(DateTimeToISO(value), c.iso);

    // Decoding has to bring back the exact millisecond although the double holds the time only
    // approximately; plain truncation could turn 750 into 749.
    const TDateTimeParts back = DecodeDateTime(value);
    EXPECT_EQ(back.year, p.year) << c.iso;
    EXPECT_EQ(back.month, p.month) << c.iso;
    EXPECT_EQ(back.day, p.day) << c.iso;
    EXPECT_EQ(back.hour, p.hour) << c.iso;
    EXPECT_EQ(back.minute, p.minute) << c.iso;
    EXPECT_EQ(back.second, p.second) << c.iso;
    EXPECT_EQ(back.millisecond, p.millisecond) << c.iso;

    // Reading the text back gives the value cut to the whole second.
    const TDateTime cut = EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, 0);
    EXPECT_NEAR(ISOToDateTime(c.iso), cut, kMsInDays / 10) << c.iso;
  }
}

// A time less than half a millisecond before midnight rounds to the midnight that ends its day,
// which is the next day on both sides of the origin.
TEST(DateTimeTest, DecodingRoundsToTheMillisecondIntoTheFollowingDay) {
  struct Case {
    TDateTime value;
    const char* iso;
  };
  // In the first row 1e-11 of a day is missing, about a microsecond, so 2000-01-01 becomes
  // 2000-01-02. The last row lacks 0.00002 of a day, or 1.728 seconds: the time is 23:59:58.272,
  // and the text keeps :58.
  const Case cases[] = {
      {36526.99999999999, "2000-01-02T00:00:00"}, {0.99999999999, "1899-12-31T00:00:00"},
      {-0.99999999999, "1899-12-31T00:00:00"},     // 1899-12-30 23:59:59.99999...
      {-1.99999999999, "1899-12-30T00:00:00"},     // 1899-12-29 23:59:59.99999...
      {-1.00000000001, "1899-12-29T00:00:00"},     // just after midnight stays on its day
      {-693593.999999999, "0001-01-02T00:00:00"},  // the first day's last moment
      {-693593.99998, "0001-01-01T23:59:58"},
  };
  for (const Case& c : cases) {
    // Seventeen digits tell such values apart in a failure message; the default six would show
    // 36527.
    EXPECT_EQ(DateTimeToISO(c.value), c.iso) << std::setprecision(17) << c.value;
  }
}

// Walks the whole range of years 1 to 9999 and checks the text against the C library's calendar.
TEST(DateTimeTest, RoundTripsAgreeWithSystemCalendarFromYear1To9999) {
  const long first_day = -693593;  // 0001-01-01
  const long last_day = 2958465;   // 9999-12-31
  long second_of_day = 0;
  // A step of 997 days samples some 3,660 dates, spread over months and leap years, instead of
  // about 3.65 million.
  for (long day = first_day; day <= last_day; day += 997) {
    // Adds 25689 seconds and wraps at midnight: 07:08:09, 14:16:18, 21:24:27, then 04:32:36. The
    // time thus varies along with the date.
    second_of_day = (second_of_day + 7 * 3600 + 8 * 60 + 9) % 86400;  // 07:08:09 steps
    // The extra 0.75 second must vanish from the text without rounding it up. The fraction stays
    // below 1 even for second 86399, so it can't spill into the next day.
    const double fraction = (second_of_day + 0.75) / 86400;
    // For a negative day the time is subtracted, since the fraction counts away from zero: day -2
    // at 06:00 is -2.25. Adding it would give -1.75, which is 18:00 a day later.
    const TDateTime value = day < 0 ? day - fraction : day + fraction;

    // Day 25569 is 1970-01-01, as in the table of known values. Earlier days give negative
    // seconds, and the last day gives about 253 billion, which needs a 64-bit time_t.
    const std::time_t unix_seconds = static_cast<std::time_t>(day - 25569) * 86400 + second_of_day;
    std::tm utc{};
    ASSERT_NE(gmtime_r(&unix_seconds, &utc), nullptr);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);

    const std::string iso = DateTimeToISO(value);
    // Stops at the first mismatch, as a calendar error would otherwise repeat for thousands of
    // days.
    ASSERT_EQ(iso, expected) << "day " << day;
    // The text has lost the 0.75 second, so the value read back is compared with the whole second.
    const double whole_second = static_cast<double>(second_of_day) / 86400;
    ASSERT_NEAR(ISOToDateTime(iso), day < 0 ? day - whole_second : day + whole_second,
                kMsInDays / 10)
        << iso;
  }
}

TEST(DateTimeTest, ISOToDateTimeIgnoresSeparatorsAndTail) {
  // The variants must equal this value exactly: a zone suffix does not shift the time, and .999
  // does not round it up.
  const TDateTime plain = ISOToDateTime("2024-01-05T07:08:09");
  for (const char* text : {"2024-01-05T07:08:09.000Z", "2024/01/05 07.08.09",
                           "2024-01-05T07:08:09+02:00", "2024-01-05T07:08:09.999"}) {
    EXPECT_EQ(ISOToDateTime(text), plain) << text;
  }
  EXPECT_EQ(DateTimeToISO(ISOToDateTime("2024-02-29T23:59:59")), "2024-02-29T23:59:59");
}

TEST(DateTimeTest, ISOToDateTimeRejectsBadFieldsAndImpossibleDates) {
  // The rows with a blank or a minus sign inside a field guard against a lenient number parser,
  // which would read " 5" as 5 and "-1" as a number. Each field has to consist of digits.
  const char* const bad[] = {
      "2023-02-29T00:00:00",  // not a leap year
      "1900-02-29T00:00:00",  // century, not a leap year
      "2024-01-05",           // no time
      "2024-01-05T07:08",     // seconds missing
      "2024-01-05T07:08:9",   // seconds cut short
      "2024-01-05T24:00:00", "2024-01-05T07:60:00", "2024-01-05T07:08:60",
      "2024-13-01T00:00:00", "2024-00-10T00:00:00", "2024-01-00T00:00:00",
      "2024-04-31T00:00:00", "0000-01-01T00:00:00", "",
      "abcd-ef-ghTij:kl:mn", "2024-01- 5T07:08:09", "2024-01-05T-1:08:09",
      "2024-01-05T07:x8:09",
  };
  for (const char* text : bad) {
    EXPECT_THROW(ISOToDateTime(text), EConvertError) << text;
  }
  // Milliseconds end at 999; 1000 is refused, not carried into the next second.
  EXPECT_THROW(EncodeDateTime(2024, 1, 1, 0, 0, 0, 1000), EConvertError);
}

TEST(DateTimeTest, TruncToHourKeepsDateAndHour) {
  struct Case {
    TDateTime value;
    TDateTime expected;
  };
  // The 1899 row shows why the sign matters: 18:30 is about -1.7708, and its hour starts at -1.75,
  // nearer to zero. Rounding down would give about -1.7917, which is 19:00.
  const Case cases[] = {
      {EncodeDateTime(2024, 3, 5, 7, 59, 59, 999), EncodeDateTime(2024, 3, 5, 7, 0, 0, 0)},
      {EncodeDateTime(2024, 3, 5, 23, 0, 0, 0), EncodeDateTime(2024, 3, 5, 23, 0, 0, 0)},
      {EncodeDateTime(2024, 3, 5, 0, 0, 0, 1), EncodeDateTime(2024, 3, 5, 0, 0, 0, 0)},
      {EncodeDateTime(1899, 12, 29, 18, 30, 0, 0), -1.75},
      {EncodeDateTime(1800, 6, 1, 13, 45, 10, 500), EncodeDateTime(1800, 6, 1, 13, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(TruncToHour(c.value), c.expected, kMsInDays / 10) << DateTimeToISO(c.value);
  }
}

TEST(DateTimeTest, EmptyDateIsYearOneAndEarlierThanExchangeDates) {
  // Whole days are exact in a double, so equality needs no tolerance here.
  EXPECT_EQ(EmptyDate(), -693593.0);
  EXPECT_EQ(EmptyDate(), ISOToDateTime("0001-01-01T00:00:00"));
  EXPECT_LT(EmptyDate(), ISOToDateTime("1900-01-01T00:00:00"));
}

// Zones with their offsets in minutes east of UTC, one of them half an hour off.
struct ZoneCase {
  const char* zone;
  std::int32_t minutes;
};
// POSIX zone strings count hours west of Greenwich, the reverse of `minutes`: CET-1 lies east and
// gives 60, EST5 gives -300, and IST-5:30 gives 5 * 60 + 30 = 330.
const ZoneCase kZones[] = {{"UTC0", 0}, {"CET-1", 60}, {"EST5", -300}, {"IST-5:30", 330}};

TEST(DateTimeTest, LocalTimeOffsetIsMinutesEastOfUTC) {
  // Read before the first zone change. ComputeLocalTimeOffset has to follow each new zone, while
  // LocalTimeOffset has to keep this value.
  const std::int32_t at_start = LocalTimeOffset();
  for (const ZoneCase& c : kZones) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(ComputeLocalTimeOffset(), c.minutes) << c.zone;
    EXPECT_EQ(LocalTimeOffset(), at_start) << "fixed at start-up, " << c.zone;
  }
}

// The UTC clock comes from the system clock, whatever the zone says; the local clock follows it.
TEST(DateTimeTest, NowUTCFollowsSystemClockAndNowLocalTheZone) {
  // The clocks are read one after another, and std::time gives whole seconds, so exact equality
  // can't be expected.
  constexpr double kMargin = 5.0 / 86400;  // 5 seconds
  for (const ZoneCase& c : kZones) {
    ScopedTimeZone zone(c.zone);
    const double system_utc = static_cast<double>(std::time(nullptr)) / 86400 + 25569;
    const TDateTime utc = NowUTC();
    const TDateTime local = NowLocal();
    EXPECT_NEAR(utc, system_utc, kMargin) << c.zone;
    // An offset in minutes becomes days by dividing by 1440: 330 minutes are about 0.229. NowLocal
    // must use the zone set just now, not the offset fixed at start-up.
    EXPECT_NEAR(local - utc, c.minutes / 1440.0, kMargin) << c.zone;
  }
}

}  // namespace
}  // namespace varnel
