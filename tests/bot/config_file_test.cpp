// Reading the configuration file: what is refused, what is accepted, and how values are taken.
#include "bot/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace varnel {
namespace {

// Each test works in a fresh directory of its own, so a path under it that the test has not
// written is certain to be absent.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnel-config-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be a writable array; a failed
    // assertion here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call truncates and rewrites the same file, which lets a loop feed one content after
  // another. The temporary stream is closed at the end of its statement, so the text is on disk
  // before the path is returned.
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/varnel.conf";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ConfigFileTest, MissingFileIsNamedInQuotes) {
  const std::string path = dir_ + "/absent.conf";
  try {
    ReadConfigFile(path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + path + "\"");
  }
}

TEST_F(ConfigFileTest, WithoutTheOptionTheSystemPathIsReadAndNamed) {
  const std::string path = "/etc/varnel/varnel.conf";
  // ConfigFileName can be reassigned, so its default is checked before the path is relied on.
  ASSERT_EQ(ConfigFileName, path);
  if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  try {
    ReadConfigFile(ConfigFileName);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"/etc/varnel/varnel.conf\"");
  }
}

// Well-formed JSON of another type and broken text end in the same message, which gives the path
// without quotes, unlike the one for a missing file.
TEST_F(ConfigFileTest, RefusesAnythingButOneObject) {
  for (const char* content : {"", "   \n", "[1, 2]", "42", "\"text\"", "null", "not json",
                              "{\"DBName\": ", "{\"DBName\": \"x\",}"}) {
    const std::string path = Write(content);
    try {
      ReadConfigFile(path);
      // Unlike FAIL, this does not leave the test, so the remaining contents are still tried.
      ADD_FAILURE() << "accepted: " << content;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error reading config file " + path) << content;
    }
  }
}

// The default differs from the stored name, so the result can only have come from the file.
TEST_F(ConfigFileTest, TextAfterTheObjectIsIgnored) {
  const nlohmann::json config =
      ReadConfigFile(Write("{\"DBName\": \"bets\"} and then [some, junk"));
  EXPECT_EQ(ConfigString(config, "DBName", "morvane"), "bets");
}

TEST_F(ConfigFileTest, EmptyObjectKeepsEveryDefault) {
  const nlohmann::json config = ReadConfigFile(Write("{}"));
  EXPECT_EQ(ConfigString(config, "DBHostName", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ConfigInt32(config, "BotRunInterval", 1), 1);
}

struct StringCase {
  const char* json;
  std::string expected;
};

TEST_F(ConfigFileTest, StringKeysTakeOnlyStrings) {
  const StringCase cases[] = {
      {R"({"DBHostName": "db.local"})", "db.local"},
      {R"({"DBHostName": ""})", ""},
      {R"({"DBHostName": 5})", "127.0.0.1"},
      {R"({"DBHostName": true})", "127.0.0.1"},
      {R"({"DBHostName": null})", "127.0.0.1"},
      {R"({"DBHostName": ["a"]})", "127.0.0.1"},
      {R"({"dbhostname": "wrong case"})", "127.0.0.1"},
      {R"({"DBHostName": "caf\u00e9"})", "caf\xc3\xa9"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(ConfigString(ReadConfigFile(Write(c.json)), "DBHostName", "127.0.0.1"), c.expected)
        << c.json;
  }
}

// The value is raw JSON text, pasted unquoted after the key.
struct NumberCase {
  const char* value;
  std::int32_t expected;
};

// Values wrap instead of saturating: 4294967297 is 2^32 + 1 and gives 1, 2^31 gives the lowest
// int32, and 1e20, too large for 64 bits, still gives its remainder modulo 2^32, 1661992960.
// Anything that is not a number yields the default, 1.
TEST_F(ConfigFileTest, NumberKeysRoundHalvesToEvenAndKeepLow32Bits) {
  const NumberCase cases[] = {
      {"7", 7},
      {"2.5", 2},
      {"3.5", 4},
      {"2.4", 2},
      {"-2.5", -2},
      {"-3.5", -4},
      {"0.5", 0},
      {"1e1", 10},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"4294967297", 1},
      {"-1", -1},
      {"-4294967297", -1},
      {"18446744073709551615", -1},
      {"1e20", 1661992960},
      {"\"5\"", 1},
      {"true", 1},
      {"null", 1},
      {"{}", 1},
  };
  for (const NumberCase& c : cases) {
    const std::string json = std::string(R"({"BotRunInterval": )") + c.value + "}";
    EXPECT_EQ(ConfigInt32(ReadConfigFile(Write(json)), "BotRunInterval", 1), c.expected) << json;
  }
}

// An empty refused_key means that the pair is accepted.
struct IntervalCase {
  std::int32_t wallet_update;
  std::int32_t bot_run;
  std::optional<std::string> refused_key;
};

TEST(CheckIntervalsTest, RefusesIntervalsBelowOneSecond) {
  const IntervalCase cases[] = {
      {10, 1, std::nullopt},           {1, 1, std::nullopt},      {0, 1, "WalletUpdateInterval"},
      {-5, 1, "WalletUpdateInterval"}, {10, 0, "BotRunInterval"}, {10, -1, "BotRunInterval"},
  };
  for (const IntervalCase& c : cases) {
    try {
      CheckIntervals(c.wallet_update, c.bot_run, "/etc/varnel/test.conf");
      // Reached only when nothing was thrown, so a case that names a key fails here.
      EXPECT_FALSE(c.refused_key) << c.wallet_update << " " << c.bot_run;
    } catch (const std::runtime_error& e) {
      // Must stop the test on failure, since the key is dereferenced below.
      ASSERT_TRUE(c.refused_key) << e.what();
      const std::string message = e.what();
      EXPECT_NE(message.find(*c.refused_key), std::string::npos) << message;
      EXPECT_NE(message.find("/etc/varnel/test.conf"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace varnel
