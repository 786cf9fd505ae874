#include "common/error_report.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/log.h"

namespace varnel {

namespace {

constexpr std::chrono::minutes kRepeatGap{1};

struct TErrorSeen {
  std::chrono::steady_clock::time_point written;
  std::int64_t unwritten = 0;
};

std::mutex& ReportLock() {
  static std::mutex lock;
  return lock;
}

// Keyed by place and text; an error that keeps coming back stays one entry.
std::map<std::pair<std::string, std::string>, TErrorSeen>& SeenErrors() {
  static std::map<std::pair<std::string, std::string>, TErrorSeen> seen;
  return seen;
}

}  // namespace

void ReportError(std::string_view where, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard<std::mutex> guard(ReportLock());
    auto [it, first] = SeenErrors().try_emplace({std::string(where), std::string(text)});
    TErrorSeen& seen = it->second;
    if (!first && now - seen.written < kRepeatGap) {
      ++seen.unwritten;
      return;
    }
    line = LocalTimeStamp() + " " + std::string(where) + ": " + std::string(text);
    if (seen.unwritten > 0) {
      line += " (" + std::to_string(seen.unwritten + 1) + " times since the last line)";
    }
    seen.written = now;
    seen.unwritten = 0;
  }
  // One write of the whole line, so that lines of several threads do not interleave.
  std::cerr << (line + "\n") << std::flush;
}

}  // namespace varnel
