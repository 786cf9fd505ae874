#include "exchange/money_text.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace varnel {

std::string MoneyToText(TMoney amount) {
  // The magnitude as unsigned, so that the most negative amount has one too.
  const bool negative = amount < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 10000);
  std::uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    int digits = 4;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    const std::string fraction_digits = std::to_string(fraction);
    text += '.';
    text.append(static_cast<std::size_t>(digits) - fraction_digits.size(), '0');
    text += fraction_digits;
  }
  return text;
}

TMoney RoundSizeForOrder(TMoney size) {
  // Dividing by the inexact step (rather than multiplying by 100) lets its rounding error, and that
  // of the whole units, move values like 0.045 off the halfway point; the sizes sent so far were
  // rounded this way. nearbyintl follows the current rounding mode, which nothing in the program
  // changes from nearest-even.
  const long double step = 1.0L / 100;
  const long double units = static_cast<long double>(size) / 10000;
  const long double rounded = std::nearbyintl(units / step) * step;
  const long double scaled = std::nearbyintl(rounded * 10000);
  // 2^63: a size near the top of the range may round up past it.
  constexpr long double kLimit = 9223372036854775808.0L;
  if (scaled >= kLimit) return std::numeric_limits<TMoney>::max();
  if (scaled < -kLimit) return std::numeric_limits<TMoney>::min();
  return static_cast<TMoney>(scaled);
}

}  // namespace varnel
