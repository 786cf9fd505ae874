/*
 * Checks the small text helpers: joining, splitting at a separator, copying raw bytes, trimming,
 * and cleaning text from outside for a log line. The tests are mostly tables of input and expected
 * output, weighted towards empty input, missing separators and bytes that are not plain ASCII.
 * Cleaning gets the closest look, since it has to keep valid UTF-8, mark the rest and stay within
 * a byte limit at the same time.
 */
#include "common/text_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(JoinStringsTest, JoinsWithSeparatorAndOptionalLineEnd) {
  struct Case {
    std::vector<std::string> items;
    bool add_crlf;
    std::string separator;
    std::string expected;
  };
  // Separators stand between items even when those are empty, so two empty items still give one
  // separator. The line end doesn't depend on the items: an empty list with it gives just "\r\n".
  const Case cases[] = {
      {{"a", "", "b"}, false, ",", "a,,b"},
      {{}, true, ",", "\r\n"},
      {{}, false, ",", ""},
      {{"only"}, false, ",", "only"},
      {{"GET", "/x", "200"}, false, " ", "GET /x 200"},
      {{"line1", "line2"}, true, "", "line1line2\r\n"},
      {{"", ""}, true, " - ", " - \r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinStrings(c.items, c.add_crlf, c.separator), c.expected) << c.expected;
  }
}

TEST(CopyBeforeAfterTest, SplitAtFirstSeparator) {
  struct Case {
    std::string text;
    std::string separator;
    std::string before;
    std::string after;
  };
  // Only the first separator splits, so "a::b" leaves ":b" after it. If the separator is missing
  // or empty, both functions return the whole text; a caller can't tell from the result alone that
  // nothing was split.
  const Case cases[] = {
      {"user:pass", ":", "user", "pass"},
      {"user:pass", "/", "user:pass", "user:pass"},
      {"a::b", ":", "a", ":b"},
      {":x", ":", "", "x"},
      {"x:", ":", "x", ""},
      {"user:pass", "", "user:pass", "user:pass"},
      {"https://host/path", "://", "https", "host/path"},
      {"", ":", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyBefore(c.text, c.separator), c.before) << c.text << " / " << c.separator;
    EXPECT_EQ(CopyAfter(c.text, c.separator), c.after) << c.text << " / " << c.separator;
  }
}

TEST(Concat3Test, JoinsInOrder) {
  EXPECT_EQ(Concat3("Host: a\r\n", "Accept: b", "\r\n"), "Host: a\r\nAccept: b\r\n");
  EXPECT_EQ(Concat3("", "", ""), "");
}

TEST(BufToStrTest, CopiesExactlyLengthBytesOrLeavesOutput) {
  // The zero byte and the high byte show that the length alone decides where copying ends.
  const char buffer[] = {'a', '\0', 'b', '\xff', 'c'};
  std::string output = "old";
  BufToStr(output, buffer, 4);
  // The explicit length is needed, as a string built from the bare literal would end at the zero
  // byte.
  EXPECT_EQ(output, std::string("a\0b\xff", 4));

  // A length of zero or less leaves the old text in place; it doesn't clear the output.
  for (const std::int32_t length : {0, -1}) {
    output = "kept";
    BufToStr(output, buffer, length);
    EXPECT_EQ(output, "kept") << length;
  }
}

TEST(TrimTest, RemovesBytesUpToBlankAtBothEnds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // High bytes are the trap here: where char is signed, 0x80 is negative and a plain comparison
  // with 32 would trim it. Some literals are split because a hex escape takes in every hex digit
  // that follows, so "\x7fa" would be a single escape.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {std::string("\0\t\r\n x \x1f ", 9), "x"},
      {"\x7f"
       "a\x80",
       "\x7f"
       "a\x80"},  // bytes above 32 stay, high bytes included
      {"\xe9t\xe9", "\xe9t\xe9"},
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.text), c.expected);
}


TEST(CleanForeignTextTest, KeepsValidTextAndMarksEachByteALogLineShouldNotCarry) {
  const struct {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string clean;
  } cases[] = {
      {"plain", "Service Unavailable", 120, "Service Unavailable"},
      {"blanks at the ends go", " \r\n TOO_MUCH_DATA\t\n", 120, "TOO_MUCH_DATA"},
      {"control bytes inside", std::string("a\x1b[2Jb\x00" "c\x7f", 9), 120, "a?[2Jb?c?"},
      {"letters of other scripts stay", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", 120,
       "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"C1 control", "a\xc2\x85z", 120, "a?z"},
      {"stray continuation and bad lead", "a\x80\xbf\xff\xfe", 120, "a????"},
      {"sequence cut short", "a\xe4\xb8", 120, "a??"},
      {"sequence cut short before a letter", "a\xc3(", 120, "a?("},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", 120, "?????"},
      {"surrogate", "\xed\xa0\x80", 120, "???"},
      {"past the last code point", "\xf4\x90\x80\x80", 120, "????"},
      {"empty", "", 120, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the texts themselves may be hard to read there.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanForeignText(c.text, c.max_bytes), c.clean);
  }
}

// The bound holds for the whole line, the marker included, and a cleaned text passes a second
// cleaning unchanged: an error line built from texts cleaned at several layers never grows.
TEST(CleanForeignTextTest, CutsWithinTheBoundOnACharactersBoundaryAndOnlyOnce) {
  // Two bytes here and three in the next one, so a cut can fall inside a character.
  const std::string e_acute = "\xc3\xa9";
  const std::string han = "\xe4\xb8\xad";
  // Blanks go before the length is measured, so 36 bytes with 4 blanks fit a limit of 32. A longer
  // text keeps whole characters up to the limit less 3, then gets the dots. With 28 letters, a
  // two-byte one and "yyy", 33 bytes exceed 32; 29 are left for text, the two-byte letter would
  // end at 30, and so 28 letters and the dots remain. A limit below 3 leaves room for just that
  // many dots.
  const struct {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string clean;
  } cases[] = {
      {"cut", std::string(130, 'x'), 120, std::string(117, 'x') + "..."},
      {"exactly the bound", std::string(32, 'x'), 32, std::string(32, 'x')},
      {"one byte over", std::string(33, 'x'), 32, std::string(29, 'x') + "..."},
      {"exactly the bound after the blanks go", "  " + std::string(32, 'x') + "\r\n", 32,
       std::string(32, 'x')},
      {"a letter that fits whole at the end", std::string(30, 'x') + e_acute, 32,
       std::string(30, 'x') + e_acute},
      {"a letter that would not fit whole", std::string(31, 'x') + e_acute, 32,
       std::string(29, 'x') + "..."},
      {"the marker takes the room of a letter", std::string(28, 'x') + e_acute + "yyy", 32,
       std::string(28, 'x') + "..."},
      {"no letter is split to make room", "x" + han + han + han, 9, "x" + han + "..."},
      {"marks count", std::string(40, '\x7f') + "z", 8, "?????..."},
      {"dots of the text itself", std::string(40, '.'), 8, "........"},
      {"a text that ends in the marker", std::string(29, 'x') + "...", 32,
       std::string(29, 'x') + "..."},
      {"a bound with no room for the marker", "abc", 2, ".."},
      {"no room at all", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = CleanForeignText(c.text, c.max_bytes);
    EXPECT_EQ(once, c.clean);
    EXPECT_LE(once.size(), c.max_bytes);
    // Cleaned text already fits the limit, so its dots must count as ordinary text and not lead to
    // another cut.
    EXPECT_EQ(CleanForeignText(once, c.max_bytes), once);
  }
}

}  // namespace
}  // namespace varnel
