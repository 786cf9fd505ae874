/*
 * Stamps log lines and forwards them through one file-local hook that has no lock, while
 * LocalTimeStamp shares no state and so can run beside it.
 */
#include "common/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "common/global_settings.h"

namespace varnel {

namespace {
TLogProc log_proc;
}  // namespace

std::string LocalTimeStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0. Microseconds are cut, not rounded, so 999999
  // prints as .999.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

void SetLogProc(TLogProc proc) {
  log_proc = proc;
}
TLogProc GetLogProc() {
  return log_proc;
}
bool LogAssigned() {
  return log_proc.code != nullptr;
}

void Log(std::string_view message, bool with_time) {
  if (!LogAssigned()) return;
  if (with_time && DebugMode.load()) {
    std::string line = LocalTimeStamp();
    line += " - ";
    line += message;
    log_proc.code(log_proc.object, line);
  } else {
    log_proc.code(log_proc.object, message);
  }
}

}  // namespace varnel
