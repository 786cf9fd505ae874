// The error lines the reporter writes, collected for a test instead of going to standard error.
//
// While an object lives, every line of ReportError comes here, and each test starts with no error
// seen before, so that a line a test expects is not swallowed as a repeat of another test's. Any
// thread may report meanwhile; read the lines on any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_report.h"

namespace varnel::testing {

class CapturedErrorLines {
 public:
  CapturedErrorLines() {
    ForgetErrorsForTest();
    SetErrorSinkForTest([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
    });
  }
  ~CapturedErrorLines() {
    SetErrorSinkForTest(nullptr);
    SetErrorClockForTest(nullptr);
    ForgetErrorsForTest();
  }
  CapturedErrorLines(const CapturedErrorLines&) = delete;
  CapturedErrorLines& operator=(const CapturedErrorLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // The lines holding `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // All lines, one a line, for failure messages.
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;  // guarded by lock_
};

}  // namespace varnel::testing
