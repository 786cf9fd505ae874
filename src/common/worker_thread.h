// Threads other than the main one.
//
// The termination signals must reach the main thread only: its handler sets the stop flag that the
// main loop tests. Every thread the program starts therefore blocks them, and SIGPIPE is ignored
// process-wide so that a peer closing a socket is an error code, not the end of the process.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace varnel {

// The signals that stop the program: SIGHUP, SIGINT, SIGQUIT, SIGABRT and SIGTERM.
inline constexpr int kTerminationSignals[] = {1, 2, 3, 6, 15};

// Starts `body` on a new thread that has the termination signals and SIGPIPE blocked.
// Throws std::system_error when the thread cannot be made.
std::thread StartWorkerThread(std::function<void()> body);

// Ignores SIGPIPE for the whole process. Called once at start-up.
void IgnoreBrokenPipe();

// A worker thread whose end the main thread can wait for while it serves handed-over calls: the
// body may hand calls to the main thread up to its last line, so a plain join there could deadlock.
// Owned by whoever started it; joined at the latest by the destructor.
class ServedThread {
 public:
  explicit ServedThread(std::function<void()> body);
  ~ServedThread();
  ServedThread(const ServedThread&) = delete;
  ServedThread& operator=(const ServedThread&) = delete;

  // Waits until the body has ended. On the main thread, handed-over calls are served meanwhile.
  void Join();
  bool Finished() const { return finished_.load(); }

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace varnel
