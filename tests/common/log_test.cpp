/*
 * Checks that log lines reach the installed hook, and that a time stamp is put in front only if
 * the caller asks for it and DebugMode is on. The hook and DebugMode are shared by the whole
 * process, so the fixture puts them back after each test.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/global_settings.h"

namespace varnel {
namespace {

// True when `line` is "yyyy-mm-dd hh:mm:ss.zzz - " and `rest`: '9' stands for any digit.
bool IsStamped(const std::string& line, const std::string& rest) {
  const std::string pattern = "9999-99-99 99:99:99.999 - ";
  // Equal lengths keep the index below inside the line and rule out extra text.
  if (line.size() != pattern.size() + rest.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Only the shape is checked: month 99 would pass.
    if (pattern[i] == '9' ? !digit : line[i] != pattern[i]) return false;
  }
  return line.compare(pattern.size(), rest.size(), rest) == 0;
}

// Installs a hook that collects the lines, and restores the hook and DebugMode afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_debug_ = DebugMode.load(); }
  void TearDown() override {
    // The hook holds a pointer to `lines_`, so it must go before the fixture does.
    SetLogProc({});
    DebugMode = saved_debug_;
  }
  void InstallHook() {
    SetLogProc({[](void* object, std::string_view line) {
                  // Stores a copy of the text, as a string_view doesn't own what it points to.
                  static_cast<std::vector<std::string>*>(object)->emplace_back(line);
                },
                &lines_});
  }

  std::vector<std::string> lines_;
  bool saved_debug_ = true;
};

TEST_F(LogTest, UnsetHookDropsEveryLine) {
  EXPECT_FALSE(LogAssigned());
  for (const bool debug : {false, true}) {
    DebugMode = debug;
    Log("dropped", true);
    Log("dropped", false);
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTest, TimeStampOnlyWhenAskedForAndDebugModeOn) {
  InstallHook();
  ASSERT_TRUE(LogAssigned());
  struct Case {
    bool debug;
    bool with_time;
    bool expect_stamp;
  };
  // The four combinations of the two switches; just one of them gives a stamp.
  const Case cases[] = {
      {false, true, false}, {false, false, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    lines_.clear();
    DebugMode = c.debug;
    Log("msg\r\n", c.with_time);
    // Stops here if no line came, since `lines_[0]` is read next.
    ASSERT_EQ(lines_.size(), 1u);
    if (c.expect_stamp) {
      EXPECT_TRUE(IsStamped(lines_[0], "msg\r\n")) << lines_[0];
    } else {
      EXPECT_EQ(lines_[0], "msg\r\n") << c.debug << c.with_time;
    }
  }
}

}  // namespace
}  // namespace varnel
