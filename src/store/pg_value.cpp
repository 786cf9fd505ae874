/*
 * Converts between program types and PostgreSQL text. Integers and money are read by exact digit
 * arithmetic where possible, as a double holds only about 15 to 17 significant digits. Readers
 * demand that the whole text fits, except for what follows a time, and report a mismatch through
 * one throwing helper. Apart from date-times, the readers take no surrounding blanks.
 */
#include "store/pg_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace varnel {

namespace {

[[noreturn]] void NotA(std::string_view kind, std::string_view text) {
  throw EConvertError("\"" + std::string(text) + "\" is not a valid " + std::string(kind));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

TSqlValue SqlInt(std::int64_t value) {
  return std::to_string(value);
}

TSqlValue SqlText(std::string_view value) {
  return std::string(value);
}

TSqlValue SqlBool(bool value) {
  return std::string(value ? "t" : "f");
}

TSqlValue SqlDateTime(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return std::string(text);
}

TSqlValue SqlMoney(std::int64_t amount_x10000) {
  // The sign is written apart from the digits: -5000 has a whole part of 0, which could not carry
  // it, yet must give "-0.5000".
  const bool negative = amount_x10000 < 0;
  // Unsigned, so that the most negative amount has a magnitude too.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(amount_x10000) : amount_x10000;
  char fraction[8];
  // Padding keeps the place value: 10050 leaves a remainder of 50 and must read "1.0050", not
  // "1.50".
  std::snprintf(fraction, sizeof fraction, "%04u", static_cast<unsigned>(magnitude % 10000));
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

std::int64_t TextToInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The exact path comes first, so integers beyond 2^53 keep their last digits. "2.5" stops at the
  // point and falls through to the double.
  if (ec == std::errc() && ptr == end) return value;
  if (EqualsNoCase(text, "t") || EqualsNoCase(text, "true")) return 1;
  if (EqualsNoCase(text, "f") || EqualsNoCase(text, "false")) return 0;
  double number = 0;
  auto [fptr, fec] = std::from_chars(text.data(), end, number);
  // from_chars also accepts "nan" and "inf", which have no integer value.
  if (fec != std::errc() || fptr != end || !std::isfinite(number)) NotA("integer", text);
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  const double rounded = std::nearbyint(number);
  // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because the
  // largest 64-bit integer is 2^63 - 1; casting a value out of range would be undefined.
  if (rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18) {
    NotA("integer", text);
  }
  return static_cast<std::int64_t>(rounded);
}

bool TextToBoolean(std::string_view text) {
  for (const char* yes : {"t", "true", "1", "y", "yes", "on"}) {
    if (EqualsNoCase(text, yes)) return true;
  }
  for (const char* no : {"f", "false", "0", "n", "no", "off"}) {
    if (EqualsNoCase(text, no)) return false;
  }
  NotA("boolean", text);
}

TDateTime TextToDateTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  const std::string copy(text);
  // The date alone, or the date with the time; %n tells how far the time reached.
  const int fields = std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day,
                                 &hour, &minute, &second, &consumed);
  // A time must be complete: "2024-05-01 10:30" fills five fields and is refused.
  if (fields != 3 && fields != 6) NotA("date and time", text);
  int millisecond = 0;
  if (fields == 6 && static_cast<std::size_t>(consumed) < copy.size() && copy[consumed] == '.') {
    // Up to microseconds; kept to the millisecond, cut rather than rounded into the next second.
    int scale = 100;
    for (std::size_t i = consumed + 1; i < copy.size() && copy[i] >= '0' && copy[i] <= '9'; ++i) {
      // The scale reaches 0 after three digits, so further ones add nothing: ".9996" gives 999.
      millisecond += (copy[i] - '0') * scale;
      scale /= 10;
    }
  }
  return EncodeDateTime(year, month, day, hour, minute, second, millisecond);
}

// Gathers the digits without their point, shifts them to four decimals, rounds what falls off, and
// only then builds the integer. "12.5" becomes digits 125 with exponent -1; the shift of 3 appends
// three zeros, giving 125000.
std::int64_t TextToMoney(std::string_view text) {
  // Exact decimal arithmetic on the digits, so that the text's value is rounded, not the double
  // nearest to it.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int exponent = 0;  // the value is digits x 10^exponent
  bool any_digit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any_digit = true) {
    digits += text[i];
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any_digit = true) {
      digits += text[i];
      --exponent;
    }
  }
  if (!any_digit) NotA("number", text);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    int written = 0;
    // from_chars takes a minus sign but no plus, so a plus is stepped over first.
    const std::size_t start = i + 1 < text.size() && text[i + 1] == '+' ? i + 2 : i + 1;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), written);
    if (ec != std::errc() || ptr == text.data() + start) NotA("number", text);
    // Far beyond the range of money either way; bounded so that the arithmetic cannot overflow.
    exponent += written < -1000 ? -1000 : written > 1000 ? 1000 : written;
    i = static_cast<std::size_t>(ptr - text.data());
  }
  if (i != text.size()) NotA("number", text);
  // Leading zeros would spoil the length check further down. A zero amount becomes an empty string
  // and ends as 0, whatever its exponent.
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "" : digits.substr(first);
  const int shift = exponent + 4;  // digits x 10^shift is the amount x 10 000
  if (shift < 0) {
    const std::size_t dropped = static_cast<std::size_t>(-shift);
    std::string kept = digits.size() > dropped ? digits.substr(0, digits.size() - dropped) : "";
    // Zeros in front keep the first dropped digit in its true place: 0.000005 drops "05", not "5",
    // and so rounds down to 0.
    const std::string rest = digits.size() > dropped
                                 ? digits.substr(digits.size() - dropped)
                                 : std::string(dropped - digits.size(), '0') + digits;
    const char first_dropped = rest.empty() ? '0' : rest[0];
    const bool beyond_half = rest.find_first_not_of('0', 1) != std::string::npos;
    const bool kept_odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    // An exact half goes to the even neighbour: 1.23455 keeps 12345, which is odd, and becomes
    // 12346; 1.23445 stays at 12344.
    bool round_up = first_dropped > '5' || (first_dropped == '5' && (beyond_half || kept_odd));
    digits = kept;
    if (round_up) {
      int carry_at = static_cast<int>(digits.size()) - 1;
      while (carry_at >= 0 && digits[carry_at] == '9') digits[carry_at--] = '0';
      // Either the kept digits were all nines or none were kept. 0.99995 keeps 9999, which turns
      // to 0000 and gains a leading 1: 10000, the amount 1.0000.
      if (carry_at < 0) {
        digits.insert(digits.begin(), '1');
      } else {
        ++digits[carry_at];
      }
    }
  } else {
    if (!digits.empty()) digits.append(static_cast<std::size_t>(shift), '0');
  }
  // Nineteen digits always fit in the unsigned 64-bit magnitude, so the loop below cannot
  // overflow; the exact limit is tested after it.
  if (digits.size() > 19) NotA("money amount", text);
  std::uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  // The negative side reaches one further, to -2^63, so the negation is done unsigned.
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (magnitude > limit) NotA("money amount", text);
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace varnel
