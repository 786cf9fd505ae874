// Error lines of an unattended process: an error that ends a cycle, a job or a completion would
// otherwise be dropped without a word, and its operator would never learn why the bot does nothing.
//
// Each report is one line on standard error: the local time, where it happened and the error's
// text. The same error (same place, same text) is written at most once a minute; the line that
// ends a quiet minute says how often it came meanwhile. Any thread.
//
// The caller passes texts that hold no password, session token or application key.
#pragma once

#include <string_view>

namespace varnel {

// Writes "<yyyy-mm-dd hh:mm:ss.zzz> <where>: <text>" to standard error, or only counts it when the
// same error was written less than a minute ago.
void ReportError(std::string_view where, std::string_view text);

}  // namespace varnel
