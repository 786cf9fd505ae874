#include "common/error_report.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/log.h"

namespace varnel {

namespace {

constexpr std::chrono::minutes kRepeatGap{1};
// A bot whose every statement fails with a text of its own (an id in it, say) must not grow the
// memory of seen errors for months: past this many, the one written longest ago is forgotten.
constexpr std::size_t kMaxSeenErrors = 256;
// Enough of any error message to tell what it is; a whole reply body in an error text is not.
constexpr std::size_t kMaxTextBytes = 2000;

using TErrorKey = std::pair<std::string, std::string>;

struct TErrorSeen {
  std::chrono::steady_clock::time_point written;
  std::int64_t unwritten = 0;
};

struct TReporter {
  std::mutex lock;
  std::map<TErrorKey, TErrorSeen> seen;  // guarded by lock; keyed by place and text
  TErrorClock clock;                     // guarded by lock
  TErrorSink sink;                       // guarded by lock
};

TReporter& Reporter() {
  // Never destroyed: a worker thread still ending while the process exits may report after the
  // static destructors have run, and must find the reporter whole.
  alignas(TReporter) static unsigned char storage[sizeof(TReporter)];
  static TReporter* const reporter = new (storage) TReporter();
  return *reporter;
}

// One line whatever the text holds: a server's message often spans several.
std::string OneLine(std::string_view text) {
  std::string line(text.substr(0, kMaxTextBytes));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  const auto end = line.find_last_not_of(' ');
  line.erase(end == std::string::npos ? 0 : end + 1);
  const auto start = line.find_first_not_of(' ');
  line.erase(0, start == std::string::npos ? line.size() : start);
  return line;
}

// REQUIRES: reporter.lock held.
void ForgetOldest(TReporter& reporter) {
  auto oldest = reporter.seen.begin();
  for (auto it = reporter.seen.begin(); it != reporter.seen.end(); ++it) {
    if (it->second.written < oldest->second.written) oldest = it;
  }
  if (oldest != reporter.seen.end()) reporter.seen.erase(oldest);
}

}  // namespace

void ReportError(std::string_view where, std::string_view text) {
  TReporter& reporter = Reporter();
  TErrorKey key{OneLine(where), OneLine(text)};
  std::string line;
  std::lock_guard<std::mutex> guard(reporter.lock);
  const auto now = reporter.clock ? reporter.clock() : std::chrono::steady_clock::now();
  auto found = reporter.seen.find(key);
  if (found == reporter.seen.end()) {
    if (reporter.seen.size() >= kMaxSeenErrors) ForgetOldest(reporter);
    found = reporter.seen.emplace(std::move(key), TErrorSeen{now, 0}).first;
  } else if (now - found->second.written < kRepeatGap) {
    ++found->second.unwritten;
    return;
  }
  TErrorSeen& seen = found->second;
  line = LocalTimeStamp() + " " + found->first.first + ": " + found->first.second;
  if (seen.unwritten > 0) {
    line += " (" + std::to_string(seen.unwritten + 1) + " times since the last line)";
  }
  seen.written = now;
  seen.unwritten = 0;
  if (reporter.sink) {
    reporter.sink(line);
    return;
  }
  // One write of the whole line, so that lines of several threads do not interleave.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ExceptionText(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportCurrentException(std::string_view where) {
  ReportError(where, ExceptionText(std::current_exception()));
}

void SetErrorClockForTest(TErrorClock clock) {
  TReporter& reporter = Reporter();
  std::lock_guard<std::mutex> guard(reporter.lock);
  reporter.clock = std::move(clock);
}

void SetErrorSinkForTest(TErrorSink sink) {
  TReporter& reporter = Reporter();
  std::lock_guard<std::mutex> guard(reporter.lock);
  reporter.sink = std::move(sink);
}

void ForgetErrorsForTest() {
  TReporter& reporter = Reporter();
  std::lock_guard<std::mutex> guard(reporter.lock);
  reporter.seen.clear();
}

}  // namespace varnel
