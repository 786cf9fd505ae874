#include "exchange/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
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

// A text that is not valid UTF-8 (a name typed in another code page, a cut field) must still give
// a body the exchange can read: each broken sequence becomes U+FFFD, one for each maximal part of
// a sequence that began well, as Unicode recommends; valid UTF-8 goes unchanged.
TEST(WriteJSONLineTest, InvalidUTF8BecomesReplacementCharacters) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    const char* name;
    std::string text;
    std::string written;  // between the quotes
  } cases[] = {
      {"ascii and delete", "a\x7f", "a\x7f"},
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"last before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"first after surrogates", "\xee\x80\x80", "\xee\x80\x80"},
      {"noncharacter U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"four-byte", "\xf0\x9f\x8f\x87", "\xf0\x9f\x8f\x87"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"byte ff",
       "a\xff"
       "b",
       "a" + R + "b"},
      {"byte fe", "\xfe", R},
      {"lone continuation",
       "\x80"
       "a",
       R + "a"},
      {"lead alone at the end", "caf\xc3", "caf" + R},
      {"lead before ascii", "\xc3z", R + "z"},
      {"two leads", "\xc3\xc3\xa9", R + "\xc3\xa9"},
      {"encoded high surrogate", "\xed\xa0\x80", R + R + R},
      {"encoded low surrogate", "\xed\xbf\xbf", R + R + R},
      {"overlong slash", "\xc0\xaf", R + R},
      {"overlong two-byte", "\xc1\xbf", R + R},
      {"overlong three-byte", "\xe0\x80\xaf", R + R + R},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R + R + R + R},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"lead f5", "\xf5\x80\x80\x80", R + R + R + R},
      {"three-byte cut after two",
       "\xe2\x82"
       "x",
       R + "x"},
      {"four-byte cut after three", "\xf0\x9f\x8f", R},
      {"four-byte cut after two, then a valid one", "\xf0\x9f\xc3\xa9", R + "\xc3\xa9"},
      {"cut sequence before an escape", "\xe2\x82\"", R + "\\\""},
      {"control byte inside a sequence", "\xe2\x0a", R + "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = WriteJSONLine(TJSONDoc(c.text));
    EXPECT_EQ(written, "\"" + c.written + "\"");
    // The body must parse, and as the same text a valid one was.
    const nlohmann::json read = nlohmann::json::parse(written, nullptr, false);
    if (read.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << testing::PrintToString(written);
    } else {
      EXPECT_EQ(read.get<std::string>(),
                nlohmann::json::parse("\"" + c.written + "\"").get<std::string>());
    }
    // Member names are texts too.
    TJSONDoc object;
    object[c.text] = 1;
    EXPECT_EQ(WriteJSONLine(object), "{ \"" + c.written + "\" : 1 }");
  }
}

// Every mix of up to four bytes from the edges of the UTF-8 ranges: the body always parses, and a
// text that was valid UTF-8 reads back as it was.
TEST(WriteJSONLineTest, EveryShortByteMixGivesJSON) {
  const unsigned char edges[] = {0x00, 0x22, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5};
  const std::size_t n = std::size(edges);
  int failures = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= n;
    for (std::size_t k = 0; k < combinations && failures < 10; ++k) {
      std::string text;
      for (std::size_t i = 0, rest = k; i < length; ++i, rest /= n) {
        text.push_back(static_cast<char>(edges[rest % n]));
      }
      const std::string written = WriteJSONLine(TJSONDoc(text));
      const nlohmann::json read = nlohmann::json::parse(written, nullptr, false);
      bool valid = true;
      try {
        (void)nlohmann::json(text).dump();
      } catch (const nlohmann::json::type_error&) {
        valid = false;
      }
      if (read.is_discarded() || (valid && read.get<std::string>() != text)) {
        ++failures;
        ADD_FAILURE() << testing::PrintToString(text) << " -> " << testing::PrintToString(written);
      }
    }
  }
}

// -0 read back is an integer 0 and loses its sign; with a fraction it stays the double -0.0.
TEST(WriteJSONLineTest, NegativeZeroReadsBackNegative) {
  const struct {
    double value;
    const char* written;
  } cases[] = {{-0.0, "-0.0"}, {0.0, "0"}, {-1e-320, "-1e-320"}};
  for (const auto& c : cases) {
    const std::string written = WriteJSONLine(TJSONDoc(c.value));
    EXPECT_EQ(written, c.written);
    const nlohmann::json read = nlohmann::json::parse(written);
    EXPECT_EQ(read.get<double>(), c.value) << written;
    EXPECT_EQ(std::signbit(read.get<double>()), std::signbit(c.value)) << written;
    const std::unique_ptr<TBFJSON> simd = TBFJSON::Parse(written);
    ASSERT_NE(simd, nullptr) << written;
    double back = 1;
    EXPECT_EQ(simd->Value().get(back), simdjson::SUCCESS) << written;
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << written;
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
