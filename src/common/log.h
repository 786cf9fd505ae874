// The process-wide log hook through which the transport and the exchange client write their
// diagnostic lines. Nothing in the program installs a hook, so by default every line is dropped and
// callers test LogAssigned() before building text that would be thrown away.
//
// REQUIRES: main thread, for every function here. Worker threads collect their lines and hand them
// over with their completion.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// A procedure bound to an object that takes one line; empty when `code` is null.
struct TLogProc {
  using Code = void (*)(void* object, std::string_view line);
  Code code = nullptr;
  void* object = nullptr;
};

void SetLogProc(TLogProc proc);
TLogProc GetLogProc();
bool LogAssigned();

// Passes `message` to the hook; with `with_time` and DebugMode on, prefixed by the local date-time
// and " - ". Adds no line end.
void Log(std::string_view message, bool with_time);

// The local date and time to the millisecond, as log lines are stamped: "yyyy-mm-dd hh:mm:ss.zzz".
// Any thread.
std::string LocalTimeStamp();

}  // namespace varnel
