// The worker thread of one asynchronous exchange run.
//
// It waits out the request's start delay, runs the exchange's transaction, then hands the
// exchange's DoFinish to the main thread and waits for it. The thread owns this object and frees
// it when its body ends; the exchange is not owned, and is touched by no other thread meanwhile.
#pragma once

#include "transport/http_io.h"

namespace varnel {

class THTTPioThread {
 public:
  // Starts the worker for `io`. Throws std::system_error when the thread cannot be made.
  static void Start(THTTPIO* io);

  explicit THTTPioThread(THTTPIO* io) : IO(io) {}

 private:
  void Execute();

  THTTPIO* const IO;
};

}  // namespace varnel
