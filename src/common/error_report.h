// Error lines of an unattended process: an error that ends a cycle, a job or a completion would
// otherwise be dropped without a word, and its operator would never learn why the bot does nothing.
//
// Each report is one line on standard error: the local time, where it happened and the error's
// text. The same error (same place, same text) is written at most once a minute; the line that
// ends a quiet minute says how often it came meanwhile. Any thread.
//
// The caller passes texts that hold no password, session token or application key.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

// Writes "<yyyy-mm-dd hh:mm:ss.zzz> <where>: <text>" to standard error, or only counts it when the
// same error was written less than a minute ago. Line ends and other control bytes of the text
// become blanks, so one error is always one line.
void ReportError(std::string_view where, std::string_view text);

// For a catch (...) block: reports the exception being handled (its what() text, or "unknown
// exception" when it is no std::exception). REQUIRES: inside a handler.
void ReportCurrentException(std::string_view where);

// The text an exception carries: what() of a std::exception, else "unknown exception".
std::string ExceptionText(const std::exception_ptr& error);

// Test hooks. The clock the reporter reads (empty: the steady clock); where the lines go (empty:
// standard error; the sink is called with the line, without its line end, under the reporter's
// lock); and forgetting every error seen so far.
using TErrorClock = std::function<std::chrono::steady_clock::time_point()>;
using TErrorSink = std::function<void(const std::string& line)>;
void SetErrorClockForTest(TErrorClock clock);
void SetErrorSinkForTest(TErrorSink sink);
void ForgetErrorsForTest();

}  // namespace varnel
