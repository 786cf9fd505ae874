// Values of statements and query rows in the text form PostgreSQL reads and writes.
//
// A value is a text or NULL (nullopt). The makers turn the bot's types into that text; the readers
// turn a column's text back and throw EConvertError for a text that is not of the kind asked for.
// Money and odds are fixed point: the amount times 10 000 in a signed 64-bit integer. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace varnel {

using TSqlValue = std::optional<std::string>;

inline TSqlValue SqlNull() {
  return std::nullopt;
}
TSqlValue SqlInt(std::int64_t value);
TSqlValue SqlText(std::string_view value);
TSqlValue SqlBool(bool value);
// "yyyy-mm-dd hh:mm:ss.zzz". REQUIRES: `value` lies within the years 1 to 9999.
TSqlValue SqlDateTime(TDateTime value);
// The amount with four decimals, such as "-12.5000".
TSqlValue SqlMoney(std::int64_t amount_x10000);

// An integer column, or a number with a fraction rounded to the nearest integer, ties to even;
// a boolean reads as 1 or 0.
std::int64_t TextToInteger(std::string_view text);
// "t", "true", "1", "y", "yes", "on" and their opposites, in any letter case.
bool TextToBoolean(std::string_view text);
// "yyyy-mm-dd", optionally followed by " hh:mm:ss" and a fraction of a second, which is kept to the
// millisecond; anything after that (a zone) is ignored.
TDateTime TextToDateTime(std::string_view text);
// A decimal number, with or without exponent, rounded to four decimals with ties to even.
std::int64_t TextToMoney(std::string_view text);

}  // namespace varnel
