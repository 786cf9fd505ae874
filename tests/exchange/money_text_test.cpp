/*
 * Checks how amounts held as integer counts of ten-thousandths are written as decimal text and how
 * order sizes are rounded to two decimals. The last test chains the two functions, so a rounded
 * size must also read as at most two decimals.
 */
#include "exchange/money_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace varnel {
namespace {

TEST(MoneyToTextTest, WritesGeneralDecimalForm) {
  struct Case {
    TMoney amount;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {25000, "2.5"},
      {30000, "3"},
      {10100, "1.01"},
      {-1, "-0.0001"},
      {1, "0.0001"},
      {10, "0.001"},
      {5000, "0.5"},
      {-25000, "-2.5"},
      {-10000, "-1"},
      {12345678, "1234.5678"},
      {100000000000, "10000000"},  // no separators, no exponent
      {std::numeric_limits<TMoney>::max(), "922337203685477.5807"},
      {std::numeric_limits<TMoney>::min(), "-922337203685477.5808"},
  };
  for (const Case& c : cases) EXPECT_EQ(MoneyToText(c.amount), c.text) << c.amount;
}

TEST(RoundSizeForOrderTest, RoundsToTwoDecimalsThroughComputedStep) {
  struct Case {
    TMoney size;
    TMoney rounded;
  };
  // One hundredth is 100 units, so results are multiples of 100: 33360 becomes 33400. The extremes
  // round toward zero, to a multiple ending in 800, and so stay within 64 bits.
  const Case cases[] = {
      {33333, 33300},  // 3.3333 -> 3.33
      {33360, 33400},  // 3.336 -> 3.34
      {70000, 70000},
      {0, 0},
      {25000, 25000},
      // Halfway cases: exact binary halves tie to even; the others fall on the side that the
      // inexact 1/100 puts them.
      {21250, 21200},  // 2.125 -> 2.12
      {250, 200},      // 0.025 -> 0.02
      {450, 500},      // 0.045 -> 0.05
      {1650, 1700},    // 0.165 -> 0.17
      {-450, -500},
      {-250, -200},
      {49, 0},
      {51, 100},
      {std::numeric_limits<TMoney>::max(), 9223372036854775800},
      {std::numeric_limits<TMoney>::min(), -9223372036854775800},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundSizeForOrder(c.size), c.rounded) << c.size;
}

TEST(RoundSizeForOrderTest, RoundedSizeHasAtMostTwoDecimalsInText) {
  EXPECT_EQ(MoneyToText(RoundSizeForOrder(33333)), "3.33");
  // 2.0001 rounds to 20000 units, and the text drops the zero decimals.
  EXPECT_EQ(MoneyToText(RoundSizeForOrder(20001)), "2");
}

}  // namespace
}  // namespace varnel
