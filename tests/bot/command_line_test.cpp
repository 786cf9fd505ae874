#include "bot/command_line.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(CommandLineTest, LookupRules) {
  struct Case {
    std::vector<std::string> args;
    char letter;
    const char* long_name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"-b", "3"}, 'b', "bot", "3"},
      {{"--bot=3"}, 'b', "bot", "3"},
      {{"--bot=a=b"}, 'b', "bot", "a=b"},         // only the first "=" separates
      {{"--bot"}, 'b', "bot", ""},                // long form without "=" has no value
      {{"--bot", "3"}, 'b', "bot", ""},           // ... and never takes the next argument
      {{"-b"}, 'b', "bot", ""},                   // last argument
      {{"-b", "-t"}, 'b', "bot", ""},             // followed by an option
      {{"-b", "3", "-b", "4"}, 'b', "bot", "4"},  // the last occurrence wins
      {{"-b", "3", "--bot=4"}, 'b', "bot", "3"},  // a letter wins over a long name
      {{"--bot=4", "-b", "3"}, 'b', "bot", "3"},
      {{"-B", "3"}, 'b', "bot", std::nullopt},  // case-sensitive
      {{"-b=3"}, 'b', "bot", std::nullopt},     // the short name is the whole remainder
      {{"b", "3"}, 'b', "bot", std::nullopt},   // not an option at all
      {{"x", "-m", "MATCH_ODDS", "y"}, 'm', "market", "MATCH_ODDS"},
      {{"--market=MATCH_ODDS"}, 'm', "market", "MATCH_ODDS"},
      {{}, 'h', "help", std::nullopt},
  };
  for (const Case& c : cases) {
    TCommandLine line(c.args);
    EXPECT_EQ(line.GetOptionValue(c.letter, c.long_name), c.expected)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.HasOption(c.letter, c.long_name), c.expected.has_value());
  }
}

}  // namespace
}  // namespace varnel
