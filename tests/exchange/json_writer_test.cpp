#include "exchange/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "exchange/bf_json.h"

namespace varnel {
namespace {

TEST(WriteJSONLineTest, RequestEnvelope) {
  TJSONDoc doc;
  doc["jsonrpc"] = "2.0";
  doc["method"] = "SportsAPING/v1.0/listEvents";
  doc["params"]["filter"]["eventTypeIds"] = TJSONDoc::array({"1"});
  doc["id"] = 1;
  EXPECT_EQ(WriteJSONLine(doc),
            R"({ "jsonrpc" : "2.0", "method" : "SportsAPING\/v1.0\/listEvents", )"
            R"("params" : { "filter" : { "eventTypeIds" : ["1"] } }, "id" : 1 })");
}

TEST(WriteJSONLineTest, ScalarsAndContainers) {
  struct Case {
    TJSONDoc value;
    std::string expected;
  };
  const Case cases[] = {
      {TJSONDoc::object(), "{}"},
      {TJSONDoc::array(), "[]"},
      {TJSONDoc::parse(R"({"a":{},"b":[],"c":[[],{}]})"),
       R"({ "a" : {}, "b" : [], "c" : [[], {}] })"},
      {TJSONDoc::parse("[1, -2, true, false, null]"), "[1, -2, true, false, null]"},
      {TJSONDoc(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {TJSONDoc(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {TJSONDoc(2.5), "2.5"},
      {TJSONDoc(1.1), "1.1"},
      {TJSONDoc(0.1 + 0.2), "0.30000000000000004"},
      {TJSONDoc(3.0), "3"},
      {TJSONDoc(-0.001), "-0.001"},
      {TJSONDoc(std::numeric_limits<double>::infinity()), "null"},
      {TJSONDoc(""), R"("")"},
      {TJSONDoc("\b\t\n\f\r\"/\\"), R"("\b\t\n\f\r\"\/\\")"},
      {TJSONDoc(std::string("a\x01\x1f\x00z", 5)), R"("a\u0001\u001f\u0000z")"},
      {TJSONDoc("\x7f caf\xc3\xa9 \xff"), "\"\x7f caf\xc3\xa9 \xff\""},
      {TJSONDoc::parse(R"({"k/\n":"v"})"), R"({ "k\/\n" : "v" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJSONLine(c.value), c.expected);
  }
}

// A double beyond the 64-bit integers written as digits alone would read back as an integer
// that overflows, and the reply reader refuses such a number; in exponent form it reads back as
// the same double.
TEST(WriteJSONLineTest, HugeDoublesReadBackAsTheSameDouble) {
  const double two_to_63 = 9223372036854775808.0;
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {two_to_63, "9.223372036854776e+18"},
      {-two_to_63, "-9.223372036854776e+18"},
      {2 * two_to_63, "1.8446744073709552e+19"},
      {-3 * two_to_63, "-2.7670116110564327e+19"},
      {1e19, "1e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nextafter(two_to_63, 0.0), "9223372036854774784"},
  };
  for (const Case& c : cases) {
    const std::string text = WriteJSONLine(TJSONDoc(c.value));
    EXPECT_EQ(text, c.expected);
    const std::unique_ptr<TBFJSON> read = TBFJSON::Parse(text);
    ASSERT_NE(read, nullptr) << text;
    double back = 0;
    EXPECT_EQ(read->Value().get(back), simdjson::SUCCESS) << text;
    EXPECT_EQ(back, c.value) << text;
  }
}

TEST(WriteJSONLineTest, MembersKeepFirstInsertionOrder) {
  TJSONDoc doc;
  doc["z"] = 1;
  doc["a"] = 2;
  doc["m"] = 3;
  doc["z"] = "again";
  doc.erase("a");
  doc["a"] = 4;
  EXPECT_EQ(WriteJSONLine(doc), R"({ "z" : "again", "m" : 3, "a" : 4 })");
}

TEST(AppendJSONLineTest, AppendsToExistingText) {
  std::string out = "body=";
  AppendJSONLine(out, TJSONDoc::array({1, "x"}));
  EXPECT_EQ(out, R"(body=[1, "x"])");
}

TEST(WriteJSONIndentedTest, IndentsByTwo) {
  TJSONDoc doc;
  doc["a"] = TJSONDoc::array({1});
  doc["b"] = "\xff";
  EXPECT_EQ(WriteJSONIndented(doc), "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"\xef\xbf\xbd\"\n}");
}

}  // namespace
}  // namespace varnel
