// The program's entry run as a real process: with the bot made for the tests, and the real binary.
#include "bot/varnel207.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "bot/usage_text.h"
#include "support/child_process.h"

namespace varnel {
namespace {

using testing::ChildProcess;
using testing::RunProgram;

std::string TestBot() {
  return testing::BuildDir() + "/tests/varnel207_test_bot";
}
std::string RealBot() {
  return testing::BuildDir() + "/src/bot/varnel207";
}

// In echo mode the test bot prints the fields it was created with and then fails its creation, so
// the parsed options can be read from the output.
const std::map<std::string, std::string> kEcho = {{"VARNEL_TEST_BOT_MODE", "echo"}};

// The whole output expected for an accepted command line: the fields, then the message of the
// failed creation, which is why these cases end with status 1 and not 0.
std::string Created(const std::string& fields) {
  return "create " + fields + "\ncreation stopped by the test\n";
}

TEST(EntryTest, CommandLines) {
  std::string usage(kUsageText);
  // Only the first %s is replaced, with the program's name without its folder. If the text had
  // none, find would give npos and replace would throw std::out_of_range.
  usage.replace(usage.find("%s"), 2, "varnel207_test_bot");
  usage += "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Refused arguments end with 2. A bot ID makes the other options moot: with -b 7 the wallet 9 is
  // not refused and the market stays empty, while -w 3 beside a market alone is an error. The last
  // -b wins over an earlier one, but -b wins over --bot in either order. A long option takes its
  // value only after "=", so "--market MATCH_ODDS" counts as no market.
  const Case cases[] = {
      {{"-h", "-v", "-b", "abc", "-w", "9"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"-v"}, "0.2.1\n", 0},
      {{"--version", "-m", "X"}, "0.2.1\n", 0},
      {{"-b", "abc"}, "Invalid bot ID: abc\n", 2},
      {{"-b"}, "Invalid bot ID: \n", 2},
      {{"-b", "-t"}, "Invalid bot ID: \n", 2},
      {{"-b", "99999999999"}, "Invalid bot ID: 99999999999\n", 2},
      {{"-b", "+-5"}, "Invalid bot ID: +-5\n", 2},
      {{"-m", "MATCH_ODDS", "-s", "+-1"}, "Invalid sport BF_ID: +-1\n", 2},
      {{}, "Market type (-m) is not specified.\n", 2},
      {{"--market", "MATCH_ODDS"}, "Market type (-m) is not specified.\n", 2},
      {{"-M", "MATCH_ODDS"}, "Market type (-m) is not specified.\n", 2},
      {{"-m", "MATCH_ODDS", "-s", "tennis"}, "Invalid sport BF_ID: tennis\n", 2},
      {{"-m", "MATCH_ODDS", "-w", "0"}, "Invalid wallet ID: 0\n", 2},
      {{"-m", "MATCH_ODDS", "-w", "3"}, "Invalid wallet ID: 3\n", 2},
      {{"-m", "MATCH_ODDS", "-w", " x "}, "Invalid wallet ID: x\n", 2},
      {{"--bot=-3"}, Created("id=-3 market= sport=1 wallet=1 name="), 1},
      {{"-b", "7", "-m", "MATCH_ODDS", "-w", "9"},
       Created("id=7 market= sport=1 wallet=1 name="),
       1},
      {{"-b", "3", "-b", "4"}, Created("id=4 market= sport=1 wallet=1 name="), 1},
      {{"-b", "3", "--bot=4"}, Created("id=3 market= sport=1 wallet=1 name="), 1},
      {{"--bot=4", "-b", "3"}, Created("id=3 market= sport=1 wallet=1 name="), 1},
      {{"-m", "MATCH_ODDS"}, Created("id=-1 market=MATCH_ODDS sport=1 wallet=1 name="), 1},
      {{"-b", "+7"}, Created("id=7 market= sport=1 wallet=1 name="), 1},
      {{"--market=OVER_UNDER_25", "-s", " 01 ", "--wallet=2", "-n", " my bot "},
       Created("id=-1 market=OVER_UNDER_25 sport=01 wallet=2 name=my bot"),
       1},
  };
  for (const Case& c : cases) {
    testing::ProgramResult result = RunProgram(TestBot(), c.args, kEcho);
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
    // Refusals and failed creations are reported on standard output, so standard error has to stay
    // empty in every case.
    EXPECT_EQ(result.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args);
  }
}

TEST(EntryTest, ConfigPathIsMadeAbsoluteBeforeTheBotIsCreated) {
  // The expected path starts from this process's own directory, so the child has to run in the
  // same one.
  const std::string cwd = std::filesystem::current_path().string();
  testing::ProgramResult result =
      RunProgram(TestBot(), {"-m", "MATCH_ODDS", "-c", " x.conf "},
                 {{"VARNEL_TEST_BOT_MODE", "echo"}, {"VARNEL_TEST_BOT_SHOW_CONFIG", "1"}});
  // The spaces around the name are trimmed before the folder is put in front: " x.conf " becomes
  // <cwd>/x.conf.
  EXPECT_NE(result.out.find("config=" + cwd + "/x.conf\n"), std::string::npos) << result.out;
}

TEST(EntryTest, RealBinaryCreatesTheLayBotAndReportsAFailedCreation) {
  testing::ProgramResult version = RunProgram(RealBot(), {"-v"});
  EXPECT_EQ(version.out, "0.2.1\n");
  // The lay bot's creation reads the configuration file first; without one it fails, and the
  // entry prints its message and ends with the status of a failed creation.
  const std::string config =
      "/tmp/varnel-no-such-folder-" + std::to_string(getpid()) + "/varnel.conf";
  testing::ProgramResult result = RunProgram(RealBot(), {"-m", "MATCH_ODDS", "-c", config});
  EXPECT_EQ(result.out, "Unable to open file \"" + config + "\"\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST(EntryTest, EachTerminationSignalStopsTheBotGracefully) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM}) {
    ChildProcess child(TestBot(), {"-m", "MATCH_ODDS", "-n", "runner", "-t"});
    // The signal waits for the first cycle, so it meets a bot that is running and not one still
    // starting.
    ASSERT_TRUE(child.WaitForStdout("first cycle\n", std::chrono::seconds(60))) << child.Stdout();
    child.Signal(signal);
    std::optional<int> status = child.Wait(std::chrono::seconds(60));
    // Fatal, because reading the status of a child that has not ended would dereference an empty
    // optional.
    ASSERT_TRUE(status.has_value()) << "signal " << signal;
    EXPECT_EQ(*status, 0) << "signal " << signal << "\n" << child.Stderr();
    const std::string out = child.Stdout();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("Bot #1 runner started in test mode\n", 0), 0u) << out;
    const std::string ending =
        "Bot runner is now gracefully shuts down\ntest bot freed after cycles\n";
    // Without this check a shorter output would wrap the unsigned subtraction below, and substr
    // would throw.
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending) << "signal " << signal;
  }
}

// Unlike a failed creation, which prints to standard output and ends with 1, a failed start uses
// standard error and 217.
TEST(EntryTest, FailedStartReportsOnStandardErrorWith217) {
  testing::ProgramResult result =
      RunProgram(TestBot(), {"-b", "5", "-n", "ignored"}, {{"VARNEL_TEST_BOT_MODE", "fail_start"}});
  EXPECT_EQ(result.status, 217);
  EXPECT_EQ(result.out, "");
  const std::string& err = result.err;
  const std::size_t first_line_end = err.find('\n');
  ASSERT_NE(first_line_end, std::string::npos);
  const std::string second_line = "Exception: Bot #5 (tester) already running\n";
  // The first line only has to exist; its content is left open. The offset is at most the text's
  // size, so substr cannot throw here.
  EXPECT_EQ(err.substr(first_line_end + 1, second_line.size()), second_line) << err;
  ASSERT_GE(err.size(), 2u);
  // The report closes with an empty line, hence two line ends.
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
}

}  // namespace
}  // namespace varnel
