/*
 * Checks how errors become single stamped lines and how repeats are held back. The tests capture
 * the written lines, strip the time stamp and compare the rest. A clock moved by hand replaces
 * waiting, so the one-minute window is tested at exact seconds. The place and the text together
 * identify an error; its repeats within the window are counted, and the count goes out with the
 * next line written for it.
 */
#include "common/error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/error_lines.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedErrorLines;

// A clock the test moves by hand; the reporter reads it from any thread.
class HandClock {
 public:
  // The lambda reads the members through `this`; they are already initialized when the constructor
  // body hands it over.
  HandClock() {
    SetErrorClockForTest([this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); });
  }
  // Takes the lambda back before the members it reads are gone.
  ~HandClock() { SetErrorClockForTest(nullptr); }
  // A copy would not be the object the lambda reads, and its destructor would remove the
  // original's clock.
  HandClock(const HandClock&) = delete;
  HandClock& operator=(const HandClock&) = delete;
  // The offset counts from `base_`, not from the previous call, so a test states absolute times.
  void Set(std::chrono::milliseconds offset) { offset_ms_.store(offset.count()); }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
};

// The line without its time stamp, after checking that the stamp is there.
std::string WithoutTime(const std::string& line) {
  EXPECT_THAT(line, ::testing::ContainsRegex(
                        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "));
  // The stamp takes 23 characters and the blank after it one more. A line too short to hold both
  // comes back as it is, so a failed check above shows the text instead of throwing in substr.
  return line.size() > 24 ? line.substr(24) : line;
}

std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines) {
  std::vector<std::string> stripped;
  for (const std::string& line : lines) stripped.push_back(WithoutTime(line));
  return stripped;
}

TEST(ErrorReport, OneLineWithTimeWhereAndText) {
  CapturedErrorLines lines;
  // The line break inside the message becomes a blank and the one at its end goes, which keeps an
  // error on one line.
  ReportError("Scheduled job",
              "ERROR:  relation \"bot_params\" does not exist\nLINE 1: select *\n");
  EXPECT_EQ(WithoutTimes(lines.Lines()),
            std::vector<std::string>{
                "Scheduled job: ERROR:  relation \"bot_params\" does not exist LINE 1: select *"});
}

TEST(ErrorReport, TheSameErrorAtMostOnceAMinuteWithItsCount) {
  struct Event {
    std::chrono::seconds at;
    const char* where;
    const char* text;
    const char* written;  // nullptr: only counted
  };
  // For "cycle: refused" the reports at 10, 30 and 59 s are only counted. The one at 61 s is
  // written with 4, as it counts itself too. That line opens a new window, so 62 s is counted and
  // 200 s says 2. At 300 s nothing was held back, and the count is left out.
  const std::vector<Event> events = {
      {0s, "cycle", "refused", "cycle: refused"},
      {10s, "cycle", "refused", nullptr},
      {30s, "cycle", "refused", nullptr},
      {30s, "worker", "refused", "worker: refused"},    // another place is another error
      {30s, "cycle", "timed out", "cycle: timed out"},  // so is another text
      {59s, "cycle", "refused", nullptr},
      {61s, "cycle", "refused", "cycle: refused (4 times since the last line)"},
      {62s, "cycle", "refused", nullptr},
      {200s, "cycle", "refused", "cycle: refused (2 times since the last line)"},
      {300s, "cycle", "refused", "cycle: refused"},  // a quiet minute without repeats
      {300s, "cycle", "timed out", "cycle: timed out"},
  };
  CapturedErrorLines lines;
  HandClock clock;
  std::vector<std::string> expected;
  for (const Event& event : events) {
    clock.Set(event.at);
    ReportError(event.where, event.text);
    if (event.written != nullptr) expected.push_back(event.written);
    // Comparing after every event pins an extra or missing line to the second at which it
    // appeared.
    EXPECT_EQ(WithoutTimes(lines.Lines()), expected) << "at " << event.at.count() << " s";
  }
}

TEST(ErrorReport, TheMemoryOfSeenErrorsIsBounded) {
  CapturedErrorLines lines;
  HandClock clock;
  // Far more distinct errors than are remembered, each a millisecond after the one before.
  constexpr int kErrors = 5000;
  for (int i = 0; i < kErrors; ++i) {
    // The errors span just five seconds, well inside the minute. If an early one is forgotten, the
    // limit on memory is the cause and not its age.
    clock.Set(std::chrono::milliseconds(i));
    ReportError("statement", "error #" + std::to_string(i));
  }
  ASSERT_EQ(lines.Lines().size(), static_cast<std::size_t>(kErrors));
  clock.Set(std::chrono::milliseconds(kErrors));
  // The latest one is still known, and its repeat only counted; the earliest is long forgotten.
  ReportError("statement", "error #" + std::to_string(kErrors - 1));
  EXPECT_EQ(lines.Lines().size(), static_cast<std::size_t>(kErrors));
  ReportError("statement", "error #0");
  // One line from the loop and one from just now. No other number starts with 0, so the pattern
  // fits no other error.
  EXPECT_EQ(lines.Matching("error #0").size(), 2u);
}

TEST(ErrorReport, ExceptionsOfAnyKindHaveAText) {
  CapturedErrorLines lines;
  try {
    throw std::runtime_error("server closed the connection unexpectedly");
  } catch (...) {
    // Has to be called inside the catch block, where the exception is still the current one.
    ReportCurrentException("completion");
  }
  try {
    // An int has no what(), so the report falls back to a fixed text.
    throw 42;
  } catch (...) {
    ReportCurrentException("completion");
  }
  EXPECT_EQ(WithoutTimes(lines.Lines()),
            (std::vector<std::string>{"completion: server closed the connection unexpectedly",
                                      "completion: unknown exception"}));
  EXPECT_EQ(ExceptionText(nullptr), "no exception");
}

TEST(ErrorReport, ThreadsReportingTogetherWriteOneLineAndCountTheRest) {
  CapturedErrorLines lines;
  HandClock clock;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // The clock stands still, so these 800 reports share one moment: one is written and 799 are
      // counted.
      for (int i = 0; i < kEach; ++i) ReportError("worker", "connection reset");
    });
  }
  // Joining first makes sure that each report has been made before the lines are compared.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(WithoutTimes(lines.Lines()), std::vector<std::string>{"worker: connection reset"});
  clock.Set(61s);
  // The 799 repeats held back plus this report make the 800 in the line, so no count was lost
  // between threads.
  ReportError("worker", "connection reset");
  ASSERT_EQ(lines.Lines().size(), 2u);
  EXPECT_EQ(WithoutTime(lines.Lines()[1]), "worker: connection reset (" +
                                               std::to_string(kThreads * kEach) +
                                               " times since the last line)");
}

}  // namespace
}  // namespace varnel
