// Date-times as the exchange and the database exchange them with the bot: a count of days since
// 1899-12-30 00:00 whose fraction is the time of day, with no time zone. Before that day the count
// is negative and the time of day is the absolute value of the fraction (-1.25 is 1899-12-29
// 06:00).
//
// All functions may be called from any thread. LocalTimeOffset() and EmptyDate() are fixed when the
// program starts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel {

using TDateTime = double;

// A text or a set of fields that is not a valid date-time.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDateTimeParts {
  std::int32_t year = 0;  // 1 to 9999
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  std::int32_t millisecond = 0;
};

// Throws EConvertError when the date does not exist (Gregorian calendar, years 1 to 9999) or the
// time is outside 00:00:00.000 to 23:59:59.999.
TDateTime EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, std::int32_t millisecond);

// The fields of `value`, rounded to the nearest millisecond.
// REQUIRES: `value` lies within the years 1 to 9999.
TDateTimeParts DecodeDateTime(TDateTime value);

// "yyyy-mm-ddThh:mm:ss": no fraction of a second (milliseconds are dropped) and no zone.
// REQUIRES: `value` lies within the years 1 to 9999.
std::string DateTimeToISO(TDateTime value);

// Reads the fixed positions of "yyyy-mm-ddThh:mm:ss"; the separators are not looked at and anything
// after the seconds (a fraction, a zone) is ignored. Throws EConvertError when a field is not a
// number of its full width or the date or time does not exist.
TDateTime ISOToDateTime(std::string_view text);

// The same date and hour, with minutes, seconds and milliseconds 0.
TDateTime TruncToHour(TDateTime value);

// Minutes east of UTC of the machine's zone when the program started (one hour east gives 60); a
// later daylight-saving change is not picked up.
std::int32_t LocalTimeOffset();

// The machine's offset from UTC in minutes east, as the zone in force now (TZ is read again) gives
// it for the present moment.
std::int32_t ComputeLocalTimeOffset();

// The value of "0001-01-01T00:00:00"; marks an absent date.
TDateTime EmptyDate();

// The current time of the machine's zone, to the millisecond.
TDateTime NowLocal();

// The current UTC time, read from the system clock, so it does not move when the local time
// changes for daylight saving.
TDateTime NowUTC();

}  // namespace varnel
