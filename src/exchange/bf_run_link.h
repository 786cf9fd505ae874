// The link between an operation and whatever reaches it later: the completions of its parts, its
// background parse and its own handler firing. Each of them holds the link, never the operation,
// so that an operation freed while busy is simply found gone.
//
// Main thread only, except `parsing`, which the background parse clears on its worker.
#pragma once

#include <condition_variable>
#include <mutex>

#include "transport/http_io.h"

namespace varnel {

class TBFOperation;

struct TBFRunLink {
  explicit TBFRunLink(TBFOperation* operation) : op(operation) { ++live_count_; }
  ~TBFRunLink() { --live_count_; }
  TBFRunLink(const TBFRunLink&) = delete;
  TBFRunLink& operator=(const TBFRunLink&) = delete;

  // Links not yet freed: tests wait for a freed operation's last reply to be dropped.
  static int LiveCountForTest() { return live_count_; }

  void Hold() { ++holders; }
  // Drops one hold. The link frees itself here when its operation is gone and nobody else holds
  // it: the one place it is deleted besides the operation's destructor.
  static void Release(TBFRunLink* link);

  // The pool's completion of one part.
  static void PartDone(void* object, THTTPIO& io);
  // The background parse on its worker; `arg` is the operation, alive until `parsing` is cleared.
  static void ParseJob(void* object, void* arg);
  // Back on the main thread after the parse (or after a failed thread start).
  static void ParseDone(void* object, void* arg);
  static void ParseStartFailed(void* object, void* arg);

  void SetParsing(bool value);
  // Blocks until no parse runs. REQUIRES: main thread.
  void WaitForParse();

  TBFOperation* op;  // null once the operation is freed
  int holders = 0;

 private:
  static inline int live_count_ = 0;  // main thread only
  std::mutex parse_lock_;
  std::condition_variable parse_done_;
  bool parsing_ = false;  // guarded by parse_lock_
};

}  // namespace varnel
