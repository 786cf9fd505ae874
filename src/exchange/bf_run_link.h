// The link between an operation and whatever reaches it later: the completions of its parts, its
// background parse and its own handler firing. Each of them holds the link, never the operation,
// so that an operation freed while busy is simply found gone.
//
// Links live in a registry of their own rather than being owned by anyone: a pool that goes away
// at shutdown drops the completions of its runs unrun, and the links those held must still be
// reachable and freed, not lost. Main thread only, except `parsing`, which the background parse
// clears on its worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "transport/http_io.h"

namespace varnel {

class TBFOperation;

struct TBFRunLink {
  explicit TBFRunLink(TBFOperation* operation) : op(operation) {}
  TBFRunLink(const TBFRunLink&) = delete;
  TBFRunLink& operator=(const TBFRunLink&) = delete;

  // A new link in the registry.
  static TBFRunLink* Create(TBFOperation* operation);
  // The operation is gone: the link goes too, unless a completion, parse or firing still holds it.
  static void Detach(TBFRunLink* link);
  void Hold() { ++holders; }
  // Drops one hold; frees a detached link that nobody holds any more.
  static void Release(TBFRunLink* link);

  // Links not yet freed: tests wait for a freed operation's last reply to be dropped.
  static std::size_t LiveCountForTest();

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
  std::mutex parse_lock_;
  std::condition_variable parse_done_;
  bool parsing_ = false;  // guarded by parse_lock_
};

// Drops one hold of a link when the scope ends, however it ends: a link still held after its
// operation is gone would stay in the registry for good.
class TBFLinkHold {
 public:
  explicit TBFLinkHold(TBFRunLink* link) : link_(link) {}
  ~TBFLinkHold() { TBFRunLink::Release(link_); }
  TBFLinkHold(const TBFLinkHold&) = delete;
  TBFLinkHold& operator=(const TBFLinkHold&) = delete;

 private:
  TBFRunLink* const link_;
};

}  // namespace varnel
