/*
 * Forks and executes a program with a pipe on each of its two output streams. One reader thread
 * per pipe appends to a string under lock_ and signals changed_, which WaitForStdout and Wait
 * sleep on. Wait takes the end of both pipes as the end of the program, then reaps it and keeps
 * the status for later calls. The destructor kills a child without a status and joins the readers
 * before the members they use go away.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace varnel::testing {

namespace {

// -1 marks an end that was not opened, so this also works when only the first pipe was created.
void ClosePair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& working_dir) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC closes the original descriptors at execve; the copies dup2 makes on 1 and 2 lack the
  // flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ClosePair(out_pipe);
    ClosePair(err_pipe);
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  // Overridden names are left out of the inherited entries, because with a name listed twice it
  // would be unclear which value the child reads.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string item(*entry);
    if (env.count(item.substr(0, item.find('='))) == 0) env_strings.push_back(item);
  }
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers go into the strings themselves, so env_strings must not grow or change from
  // here to execve.
  for (auto& item : env_strings) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : argv_strings) argv.push_back(item.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    ClosePair(out_pipe);
    ClosePair(err_pipe);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The test runner may block signals in its threads; the child must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // folder could not be entered, 127 that execve failed.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the readers would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { ReadPipe(fd, &stdout_); });
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { ReadPipe(fd, &stderr_); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void ChildProcess::ReadPipe(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(lock_);
    sink->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> guard(lock_);
  // Counted down after the last append, so whoever sees 0 also sees the complete output.
  --open_pipes_;
  changed_.notify_all();
}

// The wait also ends when both pipes have closed, so the text is looked for once more to tell the
// two outcomes apart.
bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] {
    return stdout_.find(text) != std::string::npos || open_pipes_ == 0;
  }) && stdout_.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signal) {
  kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // The pipes close when the child and anything it started have ended; then reap it.
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, timeout, [&] { return open_pipes_ == 0; })) return std::nullopt;
  }
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGTERM (15) gives 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> guard(lock_);
  return stdout_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard<std::mutex> guard(lock_);
  return stderr_;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, env);
  std::optional<int> status = child.Wait(timeout);
  // The exception destroys `child`, which kills the program.
  if (!status) throw std::runtime_error(program + " did not end in time");
  return {child.Stdout(), child.Stderr(), *status};
}

std::string BuildDir() {
  const char* dir = std::getenv("VARNEL_TEST_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("VARNEL_TEST_BIN_DIR is not set");
  return dir;
}

}  // namespace varnel::testing
