/*
 * Checks how members of a simdjson document are turned into integers, money, text, booleans and
 * containers. The function families differ in what they do with a member they cannot use: the
 * GetJSON readers hand back the caller's default, FindJSONInt32 gives an empty optional, and the
 * ReadJSON readers throw an EJSONError that names the member. The ReadJSON readers also convert
 * between numbers and text, which the GetJSON ones refuse to do. Each test parses its text through
 * JSONDoc, which has to outlive the elements taken from it.
 */
#include "exchange/json_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {
namespace {

// Parses one document and keeps it alive for the elements read from it.
class JSONDoc {
 public:
  // A parse error is recorded as a test failure but does not stop the test. ASSERT cannot be used
  // here, because it returns a value-less return from the function, which constructors do not
  // allow.
  explicit JSONDoc(const std::string& text) {
    EXPECT_EQ(parser_.parse(text).get(root_), simdjson::SUCCESS) << text;
  }
  TJSONValue root() const { return root_; }
  // Skips simdjson's error check, so it is only for names known to be in the document.
  TJSONValue at(std::string_view name) const { return root_.at_key(name).value_unsafe(); }

 private:
  // The parser owns the memory that root_ and every element read from it point into, so it is a
  // member and not a local of the constructor.
  simdjson::dom::parser parser_;
  TJSONValue root_;
};

TEST(JSONNumberToInt32Test, RoundsHalfToEvenAndKeepsLow32Bits) {
  struct Case {
    const char* number;
    std::int32_t expected;
  };
  // The value is rounded first and then reduced modulo 2^32 into the signed range. 2147483648 is
  // 2^31, whose bit pattern is the lowest int32; 4294967297 is 2^32 + 1 and leaves 1. The lowest
  // int32 is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
  const Case cases[] = {
      {"0", 0},
      {"-7", -7},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"-3.5", -4},
      {"2.4999", 2},
      {"2.5001", 3},
      {"-0.4", 0},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"-2147483649", 2147483647},
      {"4294967297", 1},
      {"4294967297.0", 1},
      {"-4294967297", -1},
      {"18446744073709551615", -1},       // unsigned 64-bit
      {"-9223372036854775808", 0},        // signed 64-bit minimum
      {"18446744073709551617.0", 0},      // the double rounds to 2^64
      {"1e300", 0},                       // far beyond 64 bits: low bits are zero
      {"-4294967296.5", 0},               // tie goes to even, then reduced
      {"6442450944.0", -2147483647 - 1},  // 1.5 * 2^32
  };
  for (const Case& c : cases) {
    // The number goes through the parser as text because its spelling selects the type: 4294967297
    // arrives as an integer, 4294967297.0 as a double.
    JSONDoc doc(std::string("{\"n\":") + c.number + "}");
    EXPECT_EQ(JSONNumberToInt32(doc.at("n")), c.expected) << c.number;
  }
}

TEST(JSONNumberToMoneyTest, ScalesAndRoundsHalfToEven) {
  struct Case {
    const char* number;
    TMoney expected;
  };
  // TMoney counts ten-thousandths, so 2.5 becomes 25000. The tie is judged after scaling: 0.00025
  // gives 2.5 and goes to the even 2, while 0.00005 gives 0.5 and goes to 0.
  const Case cases[] = {
      {"0.00005", 0},  {"0.00025", 2},
      {"-0.00005", 0}, {"2.5", 25000},
      {"1.01", 10100}, {"-3.3333", -33333},
      {"7", 70000},    {"900719925474", INT64_C(9007199254740000)},
  };
  for (const Case& c : cases) {
    JSONDoc doc(std::string("{\"n\":") + c.number + "}");
    EXPECT_EQ(JSONNumberToMoney(doc.at("n")), c.expected) << c.number;
  }
}

TEST(JSONNumberToMoneyTest, AmountBeyondRangeRaises) {
  // The largest amount is 922337203685477.5807, which the first number just exceeds. The last one
  // fits 64 bits as it stands and overflows only when multiplied by 10000.
  for (const char* number : {"922337203685477.6", "-1e16", "9223372036854775807"}) {
    JSONDoc doc(std::string("{\"n\":") + number + "}");
    EXPECT_THROW(JSONNumberToMoney(doc.at("n")), EJSONError) << number;
  }
}

TEST(GetJSONIndexTest, PositionOfFirstMemberOfThatName) {
  // The repeated "b" still takes up a position, which puts "B" at 4, and the match is
  // case-sensitive.
  JSONDoc doc(R"({"a":1,"b":2,"c":3,"b":4,"B":5})");
  struct Case {
    const char* name;
    bool found;
    std::int32_t index;
  };
  const Case cases[] = {{"a", true, 0}, {"b", true, 1},   {"B", true, 4},
                        {"c", true, 2}, {"d", false, -1}, {"", false, -1}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, which proves that a failed search writes -1.
    std::int32_t index = 99;
    EXPECT_EQ(GetJSONIndex(doc.root(), c.name, index), c.found) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST(GetJSONIndexTest, NonObjectLeavesIndexUntouched) {
  for (const char* text : {R"([{"a":1}])", "5", "null", R"("a")"}) {
    JSONDoc doc(text);
    // Unlike a search that fails inside an object, a value that is not an object must leave the
    // caller's index alone.
    std::int32_t index = 42;
    EXPECT_FALSE(GetJSONIndex(doc.root(), "a", index)) << text;
    EXPECT_EQ(index, 42) << text;
  }
}

TEST(GetJSONDefaultsTest, ReadsMemberOfMatchingKindElseDefault) {
  JSONDoc doc(R"({"num":5,"frac":2.5,"text":"5","padded":"  a b  ","flag":true,
                  "obj":{"x":1},"arr":[1],"nul":null,"dup":1,"dup":2,"Num":9,
                  "big":1e300})");
  const TJSONValue o = doc.root();

  EXPECT_EQ(GetJSONInt(o, "num", -1), 5);
  EXPECT_EQ(GetJSONInt(o, "frac", -1), 2);
  // Text that looks like a number is not converted here; ReadJSONInt does accept it.
  EXPECT_EQ(GetJSONInt(o, "text", -1), -1);
  EXPECT_EQ(GetJSONInt(o, "flag", -1), -1);
  EXPECT_EQ(GetJSONInt(o, "nul", -1), -1);
  EXPECT_EQ(GetJSONInt(o, "missing", -1), -1);
  EXPECT_EQ(GetJSONInt(o, "NUM", -1), -1);
  EXPECT_EQ(GetJSONInt(o, "dup", -1), 1);

  EXPECT_EQ(GetJSONStr(o, "padded", "d"), "a b");
  EXPECT_EQ(GetJSONStr(o, "text", "d"), "5");
  // Text from the document is trimmed, but the default comes back with its spaces.
  EXPECT_EQ(GetJSONStr(o, "num", " d "), " d ");
  EXPECT_EQ(GetJSONStr(o, "obj", " d "), " d ");
  EXPECT_EQ(GetJSONStr(o, "missing", " d "), " d ");

  EXPECT_EQ(GetJSONCurr(o, "frac", -1), 25000);
  EXPECT_EQ(GetJSONCurr(o, "num", -1), 50000);
  EXPECT_EQ(GetJSONCurr(o, "text", -1), -1);
  // An amount out of range yields the default, whereas JSONNumberToMoney throws for one. The
  // default is already in ten-thousandths and is not scaled.
  EXPECT_EQ(GetJSONCurr(o, "big", -1), -1);

  EXPECT_TRUE(GetJSONBool(o, "flag", false));
  EXPECT_FALSE(GetJSONBool(o, "num", false));
  EXPECT_TRUE(GetJSONBool(o, "missing", true));

  const std::optional<TJSONValue> inner = GetJSONObj(o, "obj");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(GetJSONInt(*inner, "x", 0), 1);
  EXPECT_FALSE(GetJSONObj(o, "arr").has_value());
  EXPECT_FALSE(GetJSONObj(o, "nul").has_value());
  // The third argument is returned when the member is not an object, here because it is an array.
  const std::optional<TJSONValue> fallback = GetJSONObj(o, "arr", inner);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(GetJSONInt(*fallback, "x", 0), 1);
}

// A member that names something is read only as the number it is: never its low 32 bits, never
// a rounded fraction.
TEST(FindJSONInt32Test, AWholeNumberThatFitsElseNothing) {
  const struct {
    const char* member;  // the value as JSON text; empty: the member is absent
    std::optional<std::int32_t> read;
  } cases[] = {
      {"12345", 12345},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"12345.0", 12345},
      {"-0.0", 0},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294979641", std::nullopt},  // its low 32 bits are 12345
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"12345.5", std::nullopt},
      {"\"12345\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[12345]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(c.member).empty() ? "{}" : std::string(R"({"id":)") + c.member + "}";
    JSONDoc doc(text);
    EXPECT_EQ(FindJSONInt32(doc.root(), "id"), c.read) << text;
  }
}

TEST(GetJSONDefaultsTest, NonObjectGivesDefaults) {
  // The object with "a" sits inside an array, so this also shows that the readers do not search
  // nested values.
  JSONDoc doc(R"([{"a":1}])");
  EXPECT_EQ(GetJSONInt(doc.root(), "a", 7), 7);
  EXPECT_EQ(GetJSONStr(doc.root(), "a", "x"), "x");
  EXPECT_EQ(GetJSONCurr(doc.root(), "a", 7), 7);
  EXPECT_TRUE(GetJSONBool(doc.root(), "a", true));
  EXPECT_FALSE(GetJSONObj(doc.root(), "a").has_value());
}

TEST(ReadJSONTest, ConvertsBetweenNumbersAndText) {
  JSONDoc doc(R"({"int":5,"neg":-12,"frac":2.5,"whole":3.0,"big":18446744073709551615,
                  "tint":"5","tfrac":"2.5","tneg":"-3.5","padded":"  a b ","id":"1.234",
                  "t64":"9007199254740993","dup":"first","dup":"second"})");
  const TJSONValue o = doc.root();

  EXPECT_EQ(ReadJSONStr(o, "int"), "5");
  EXPECT_EQ(ReadJSONStr(o, "neg"), "-12");
  EXPECT_EQ(ReadJSONStr(o, "frac"), "2.5");
  EXPECT_EQ(ReadJSONStr(o, "whole"), "3");
  EXPECT_EQ(ReadJSONStr(o, "big"), "18446744073709551615");
  EXPECT_EQ(ReadJSONStr(o, "padded"), "a b");
  EXPECT_EQ(ReadJSONStr(o, "padded", false), "  a b ");
  EXPECT_EQ(ReadJSONStr(o, "dup"), "first");

  EXPECT_EQ(ReadJSONInt(o, "int"), 5);
  EXPECT_EQ(ReadJSONInt(o, "frac"), 2);
  EXPECT_EQ(ReadJSONInt(o, "tint"), 5);
  EXPECT_EQ(ReadJSONInt(o, "tfrac"), 2);
  // -3.5 lies halfway between -3 and -4 and goes to the even one.
  EXPECT_EQ(ReadJSONInt(o, "tneg"), -4);
  // The value is 2^64 - 1, so its low 32 bits are all ones, which is -1 as a signed integer.
  EXPECT_EQ(ReadJSONInt(o, "big"), -1);

  // This is 2^53 + 1, which a double cannot hold, so the text must be read as an integer and not
  // by way of a double.
  EXPECT_EQ(ReadJSONInt64(o, "t64"), INT64_C(9007199254740993));
  EXPECT_EQ(ReadJSONInt64(o, "neg"), -12);
  EXPECT_EQ(ReadJSONInt64(o, "frac"), 2);

  EXPECT_DOUBLE_EQ(ReadJSONFloat(o, "tfrac"), 2.5);
  EXPECT_DOUBLE_EQ(ReadJSONFloat(o, "id"), 1.234);
  EXPECT_DOUBLE_EQ(ReadJSONFloat(o, "int"), 5.0);

  EXPECT_EQ(ReadJSONCurr(o, "frac"), 25000);
  EXPECT_EQ(ReadJSONCurr(o, "tfrac"), 25000);
  EXPECT_EQ(ReadJSONCurr(o, "id"), 12340);
}

TEST(ReadJSONTest, UnusableMemberRaisesNamingIt) {
  JSONDoc doc(R"({"nul":null,"obj":{},"arr":[],"flag":false,"text":"5x","empty":"",
                  "spaced":" 5","num":1,"huge":18446744073709551615,"money":1e16,
                  "inf":"inf","hex":"0x10"})");
  const TJSONValue o = doc.root();
  using Reader = void (*)(TJSONValue, std::string_view);
  // Lambdas without captures convert to plain function pointers, and dropping the results lets
  // readers with different return types share one table.
  const Reader str = [](TJSONValue v, std::string_view n) { ReadJSONStr(v, n); };
  const Reader int32 = [](TJSONValue v, std::string_view n) { ReadJSONInt(v, n); };
  const Reader int64 = [](TJSONValue v, std::string_view n) { ReadJSONInt64(v, n); };
  const Reader dbl = [](TJSONValue v, std::string_view n) { ReadJSONFloat(v, n); };
  const Reader curr = [](TJSONValue v, std::string_view n) { ReadJSONCurr(v, n); };
  const Reader boolean = [](TJSONValue v, std::string_view n) { ReadJSONBool(v, n); };
  const Reader object = [](TJSONValue v, std::string_view n) { ReadJSONObj(v, n); };
  const Reader array = [](TJSONValue v, std::string_view n) { ReadJSONArray(v, n); };
  struct Case {
    Reader read;
    const char* name;
  };
  // Text must be a number in full: "5x" and " 5" are refused although "5" is accepted. The huge
  // value raises for the 64-bit reader, while ReadJSONInt reduces such a number to its low bits.
  const Case cases[] = {
      {str, "missing"}, {str, "nul"},     {str, "obj"},      {str, "arr"},
      {int32, "nul"},   {int32, "obj"},   {int32, "arr"},    {int32, "flag"},
      {int32, "text"},  {int32, "empty"}, {int32, "spaced"}, {int32, "hex"},
      {int64, "huge"},  {dbl, "inf"},     {dbl, "text"},     {curr, "money"},
      {curr, "text"},   {boolean, "num"}, {boolean, "nul"},  {boolean, "missing"},
      {object, "arr"},  {object, "nul"},  {array, "obj"},    {array, "missing"},
      {int32, "Num"},
  };
  for (const Case& c : cases) {
    // EXPECT_THROW would not show the message, and the message must contain the member's name in
    // double quotes.
    try {
      c.read(o, c.name);
      ADD_FAILURE() << "no error for member " << c.name;
    } catch (const EJSONError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.name + "\""), std::string::npos)
          << e.what();
    }
  }
}

TEST(ReadJSONTest, ReadsBooleansAndContainers) {
  JSONDoc doc(R"({"yes":true,"no":false,"obj":{"k":"v"},"arr":[1,2]})");
  EXPECT_TRUE(ReadJSONBool(doc.root(), "yes"));
  EXPECT_FALSE(ReadJSONBool(doc.root(), "no"));
  EXPECT_EQ(ReadJSONStr(ReadJSONObj(doc.root(), "obj"), "k"), "v");
  EXPECT_EQ(simdjson::dom::array(ReadJSONArray(doc.root(), "arr")).size(), 2u);
}

TEST(ReadJSONTest, NonObjectRaises) {
  JSONDoc doc(R"([{"a":1}])");
  EXPECT_THROW(ReadJSONInt(doc.root(), "a"), EJSONError);
  EXPECT_THROW(ReadJSONStr(doc.root(), "a"), EJSONError);
  EXPECT_THROW(ReadJSONObj(doc.root(), "a"), EJSONError);
}

}  // namespace
}  // namespace varnel
