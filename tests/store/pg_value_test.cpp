// The text forms of values: money rounding, date-times, integers and booleans.
#include "store/pg_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace varnel {
namespace {

// `expected` counts ten-thousandths: "1.01" is 10100 and "-25.5" is -255000.
struct MoneyCase {
  const char* text;
  std::int64_t expected;
};

// The half cases turn on the fifth decimal: "0.00015" is 1.5 units and goes up to the even 2,
// "0.00025" is 2.5 units and goes down to 2, while "0.000251" is past the half and gives 3. The
// last two rows are the exact ends of the int64 range.
TEST(PgValueTest, MoneyIsRoundedToFourDecimalsHalvesToEven) {
  const MoneyCase cases[] = {
      {"0", 0},
      {"1.01", 10100},
      {"-25.5", -255000},
      {"1000", 10000000},
      {"0.00005", 0},
      {"0.00015", 2},
      {"0.00025", 2},
      {"0.000251", 3},
      {"-0.00015", -2},
      {"0.99995", 10000},
      {"9.99995", 100000},
      {"1e-05", 0},
      {"2.5e-4", 2},
      {"1.5E+3", 15000000},
      {"3.7000000000000002", 37000},
      {"922337203685477.5807", INT64_MAX},
      {"-922337203685477.5808", INT64_MIN},
  };
  for (const MoneyCase& c : cases) EXPECT_EQ(TextToMoney(c.text), c.expected) << c.text;
  // Besides text that is no finite number, this refuses "922337203685477.5808", one unit above
  // INT64_MAX; the same digits with a minus sign still fit.
  for (const char* bad :
       {"", "-", "abc", "1.2.3", "NaN", "Infinity", "1e", "922337203685477.5808", "1e30"}) {
    EXPECT_THROW(TextToMoney(bad), EConvertError) << bad;
  }
}

TEST(PgValueTest, MoneyIsWrittenWithFourDecimals) {
  EXPECT_EQ(SqlMoney(-125000), "-12.5000");
  EXPECT_EQ(SqlMoney(1), "0.0001");
  EXPECT_EQ(SqlMoney(0), "0.0000");
  EXPECT_EQ(SqlMoney(INT64_MIN), "-922337203685477.5808");
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negates first would
  // overflow here.
  EXPECT_EQ(TextToMoney(*SqlMoney(INT64_MIN)), INT64_MIN);
}

TEST(PgValueTest, DateTimesTravelToTheMillisecond) {
  const TDateTime value = EncodeDateTime(2026, 12, 17, 4, 10, 47, 250);
  EXPECT_EQ(SqlDateTime(value), "2026-12-17 04:10:47.250");
  EXPECT_EQ(TextToDateTime("2026-12-17 04:10:47.250"), value);
  // The extra digit is less than half a millisecond, so the value stays at 250 ms.
  EXPECT_EQ(TextToDateTime("2026-12-17 04:10:47.2504"), value);
  EXPECT_EQ(TextToDateTime("2026-12-17 04:10:47"), EncodeDateTime(2026, 12, 17, 4, 10, 47, 0));
  EXPECT_EQ(TextToDateTime("2026-12-17"), EncodeDateTime(2026, 12, 17, 0, 0, 0, 0));
  EXPECT_EQ(TextToDateTime("1899-12-30 00:00:00"), 0.0);
  EXPECT_EQ(TextToDateTime(*SqlDateTime(EmptyDate())), EmptyDate());
  EXPECT_THROW(TextToDateTime("17.12.2026"), EConvertError);
  // Well formed, but February has no 30th day.
  EXPECT_THROW(TextToDateTime("2026-02-30 00:00:00"), EConvertError);
}

TEST(PgValueTest, IntegersAndBooleans) {
  EXPECT_EQ(TextToInteger("-32768"), -32768);
  EXPECT_EQ(TextToInteger("9223372036854775807"), INT64_MAX);
  // Halves go to the even neighbour, as with money: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(TextToInteger("2.5"), 2);
  EXPECT_EQ(TextToInteger("3.5"), 4);
  EXPECT_EQ(TextToInteger("t"), 1);
  EXPECT_EQ(TextToInteger("f"), 0);
  EXPECT_THROW(TextToInteger("12abc"), EConvertError);
  EXPECT_THROW(TextToInteger("1e300"), EConvertError);
  EXPECT_TRUE(TextToBoolean("t"));
  EXPECT_TRUE(TextToBoolean("TRUE"));
  EXPECT_FALSE(TextToBoolean("f"));
  EXPECT_FALSE(TextToBoolean("off"));
  EXPECT_THROW(TextToBoolean("maybe"), EConvertError);
  EXPECT_EQ(SqlBool(true), "t");
  EXPECT_EQ(SqlInt(-7), "-7");
  EXPECT_FALSE(SqlNull().has_value());
}

}  // namespace
}  // namespace varnel
