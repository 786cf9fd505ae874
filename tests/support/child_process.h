// Runs a program as a child process for tests: its standard output and error are captured, a test
// can wait for a text to appear, send signals and wait for the exit status. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace) the inherited
  // environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::string& working_dir = "");
  // Kills the child when it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once `text` has appeared on standard output; false when the timeout ran out or the output
  // ended without it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int signal);
  // The exit status, 128 + the signal number when a signal ended it, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  void ReadPipe(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string stdout_;  // guarded by lock_
  std::string stderr_;  // guarded by lock_
  int open_pipes_ = 2;  // guarded by lock_
  std::optional<int> status_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// Runs a program to its end and returns (stdout, stderr, status); fails the test on a timeout.
struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The folder of the build's programs, from VARNEL_TEST_BIN_DIR (set by the test registration).
std::string BuildDir();

}  // namespace varnel::testing
