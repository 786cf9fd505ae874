/*
 * Checks that TBFJSON::Parse turns the first JSON value in a text into an owned document and
 * ignores what follows it. A null pointer is the result for text with no value or a malformed one,
 * so the tests assert on the pointer before calling Value(). The later tests read members through
 * the helper functions, once after the source text is gone and once after SetValue has moved the
 * root to a member.
 */
#include "exchange/bf_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnel {
namespace {

using simdjson::dom::element_type;

TEST(BFJSONParseTest, ReadsFirstValueOnly) {
  struct Case {
    std::string text;
    element_type type;
    std::string member;  // checked when the value is an object
    // Also 0 where the member is absent or not a number, since 0 is the fallback given to
    // GetJSONInt. In the fourth case "a" is the string }{"], so 0 is expected, while reading the
    // second object would give 5.
    std::int64_t member_value;
  };
  const Case cases[] = {
      {R"({"a":1})", element_type::OBJECT, "a", 1},
      {" \r\n{\"a\":2} \n", element_type::OBJECT, "a", 2},
      {R"({"a":3} trailing)", element_type::OBJECT, "a", 3},
      {R"({"a":"}{\"]"} {"a":5})", element_type::OBJECT, "a", 0},
      {R"({"a":{"b":[1,{"c":2}]},"d":4}xyz)", element_type::OBJECT, "d", 4},
      {std::string("{\"a\":6}\0\0", 9), element_type::OBJECT, "a", 6},
      {"{} ]", element_type::OBJECT, "a", 0},
      {"[1,2]", element_type::ARRAY, "", 0},
      {"\"text\" more", element_type::STRING, "", 0},
      {"42", element_type::INT64, "", 0},
      {"true false", element_type::BOOL, "", 0},
      {"null,", element_type::NULL_VALUE, "", 0},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<TBFJSON> json = TBFJSON::Parse(c.text);
    ASSERT_NE(json, nullptr) << c.text;
    EXPECT_EQ(json->Value().type(), c.type) << c.text;
    if (!c.member.empty()) {
      EXPECT_EQ(GetJSONInt(json->Value(), c.member, 0), c.member_value) << c.text;
    }
  }
}

TEST(BFJSONParseTest, SecondValueIsNotRead) {
  const std::unique_ptr<TBFJSON> json = TBFJSON::Parse("[1] [2]");
  ASSERT_NE(json, nullptr);
  simdjson::dom::array array;
  ASSERT_EQ(json->Value().get(array), simdjson::SUCCESS);
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array.at(0).get_int64().value_unsafe(), 1);
}

// Here the first value itself is broken: "[1,]  x" fails on its trailing comma, not on the x, and
// the escaped quote in {"a":"\"} leaves the string open.
TEST(BFJSONParseTest, NoValueOrInvalidGivesNull) {
  for (const char* text : {"", "  \r\n ", "garbage", "{", "{\"a\":}", "{\"a\":1]", "[1,]  x",
                           "\"open", "{\"a\":\"\\\"}", "tru", "}{"}) {
    EXPECT_EQ(TBFJSON::Parse(text), nullptr) << text;
  }
}

TEST(BFJSONParseTest, ValueOutlivesSourceText) {
  std::unique_ptr<TBFJSON> json;
  {
    std::string text = R"({"result":{"name":"Over 2.5 Goals","id":"1.234"}} tail)";
    json = TBFJSON::Parse(text);
    // Overwriting at the same length makes a parsed value that still pointed into the text show up
    // as x characters.
    text.assign(text.size(), 'x');
  }
  ASSERT_NE(json, nullptr);
  const TJSONValue result = ReadJSONObj(json->Value(), "result");
  EXPECT_EQ(ReadJSONStr(result, "name"), "Over 2.5 Goals");
  EXPECT_EQ(ReadJSONStr(result, "id"), "1.234");
}

TEST(BFJSONParseTest, SetValueNarrowsToMember) {
  const std::unique_ptr<TBFJSON> json =
      TBFJSON::Parse(R"({"jsonrpc":"2.0","result":[{"marketId":"1.1"}],"id":1})");
  ASSERT_NE(json, nullptr);
  json->SetValue(ReadJSONArray(json->Value(), "result"));
  simdjson::dom::array array;
  ASSERT_EQ(json->Value().get(array), simdjson::SUCCESS);
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(ReadJSONStr(array.at(0).value_unsafe(), "marketId"), "1.1");
}

}  // namespace
}  // namespace varnel
