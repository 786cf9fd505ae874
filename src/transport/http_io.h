// One HTTP/1.1 client exchange over a TCP socket, with TLS for https.
//
// THTTPIO runs one request at a time, keeps its connection open between requests when the server
// allows it, and records the outcome: status code, content type, body, error level and message.
// It owns its socket and its body. A pooled exchange is owned by its pool (TIOManager); a
// standalone one by its creator, except during an asynchronous run, when it owns itself and frees
// itself after its completion. Everything but Transact runs on the main thread; Transact runs on
// the calling thread of a synchronous run or on the exchange's worker, which is then its only user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/bound_method.h"
#include "transport/http_conn_rec.h"
#include "transport/http_dump.h"
#include "transport/socket.h"

namespace varnel {

class THTTPIO;
class TIOManager;

// Layers at which an exchange can fail, in this order: a new error is recorded only while the
// current level is elHTTP, elApplication or elNone.
enum THTTPIOErrorLevel { elSystem, elNetwork, elHTTP, elApplication, elNone };

inline constexpr const char* ErrorLevelPrefix[4] = {
    "System: ", "Socket: ", "HTTP: ", "Application: "};

// Responses whose body would grow beyond this fail instead of exhausting memory.
inline constexpr std::size_t kMaxResponseBodyBytes = 64u * 1024u * 1024u;
// The head of a response is bounded as well: each status or header line, the whole head (interim
// responses and blank lines before the status line included), the interim (1xx) responses passed
// over, and the trailer lines after a chunked body. Going past a bound fails the exchange with 90
// and drops the connection, like a body that is too large.
inline constexpr std::size_t kMaxResponseLineBytes = 64u * 1024u;
inline constexpr std::size_t kMaxResponseHeadBytes = 1024u * 1024u;
inline constexpr int kMaxInterimResponses = 16;
inline constexpr int kMaxTrailerLines = 64;

// The completion of an exchange: a method bound to an object, taking the finished exchange.
using THTTPIOEvent = TBoundMethod<THTTPIO&>;

// Binds `object->Method(THTTPIO&)` as a completion.
template <auto Method, class T>
THTTPIOEvent BindIOEvent(T* object) {
  return BindMethod<THTTPIO&, Method>(object);
}

class THTTPIO {
 public:
  // `manager` may be null (a standalone exchange). The pool puts its exchanges into its list
  // itself.
  explicit THTTPIO(TIOManager* manager);
  virtual ~THTTPIO();
  THTTPIO(const THTTPIO&) = delete;
  THTTPIO& operator=(const THTTPIO&) = delete;

  // Clears the body, the log, the timing and the error; keeps ResultCode, request and connection.
  virtual void Reset();
  // One request and its response on this exchange. True when every step succeeded.
  virtual bool Transact();

  // Runs `request` on the calling thread; the completion (OnDone) runs before this returns.
  bool Execute(const THTTPConnRec& request);
  // As Execute, but the request and its response are handled on a thread of their own while the
  // calling main thread serves its queue, so that periodic jobs (a heartbeat) go on meanwhile.
  // `give_up` is asked every `poll`; once it holds, the socket is stopped and the run fails at
  // once instead of after the time-out. The completion runs on the calling thread, as with
  // Execute. Off the main thread it is Execute.
  bool ExecuteServing(const THTTPConnRec& request, const std::function<bool()>& give_up,
                      std::chrono::milliseconds poll);
  // Runs `request` on a worker thread; `on_done` then runs on the main thread. Without code in
  // `on_done` nothing happens at all. REQUIRES: main thread.
  void ExecuteAsync(THTTPIOEvent on_done, const THTTPConnRec& request);
  // A standalone exchange run on a worker; it frees itself after `on_done` has run on the main
  // thread (or at once, unrun, when `on_done` has no code). REQUIRES: main thread.
  static void ExecuteStandaloneAsync(std::unique_ptr<THTTPIO> io, THTTPIOEvent on_done,
                                     const THTTPConnRec& request);

  // Records an error; see THTTPIOErrorLevel for which errors replace which.
  void SetError(THTTPIOErrorLevel level, const std::string& text);
  // Collects a diagnostic line (only while a log hook is installed); flushed by the completion.
  void Log(const std::string& text);
  void FlushLog(bool clear);

  bool Connect();
  void Disconnect();
  void PrepareTarget();
  // The reuse test: open to ConnectHost:ConnectPort and nothing waiting to be read.
  bool IsConnected();

  // The request writer and the response reader.
  // False, with an elSystem error recorded, when the request would carry CR or LF where a header
  // line cannot have one.
  bool BuildRequestHeader(std::string& header, std::int32_t content_length);
  bool IsSuccess() const { return ResultCode >= 100 && ResultCode <= 399; }
  void ParseStatusLine(const std::string& line);
  bool ReadStatus();
  bool ReadHeadersAndBody(const std::string& method);
  bool ReadToClose();
  bool ReadSized(std::int32_t size);
  bool ReadChunked();

  // Exchanges still running asynchronously. REQUIRES: main thread.
  static std::size_t RunningCount();
  // Shutdown: drops the completions of the running exchanges of `manager` (all of them when null),
  // stops their sockets and waits, serving the main thread's queue, until they have ended or
  // `bound` has passed. Their exchanges free themselves. A run whose completion is on the stack
  // (the caller's own, say) is not waited for: it ends when that completion returns. Returns true
  // when none is left running. REQUIRES: main thread.
  static bool AbortRuns(TIOManager* manager, std::chrono::milliseconds bound);

  // The exchange's state. Fields other than Request, Timeout and OnDone are written by the
  // exchange itself; callers read them after a run.
  TSocket Socket;
  std::string LocalAddress = "0.0.0.0";
  std::string ConnectHost = "127.0.0.1";
  std::string ConnectPort = "0";
  std::string ConnectedHost;
  std::string ConnectedPort;
  std::int32_t ResultCode = 0;
  // The reason phrase of the same status line, as received; empty when it had none. Kept so that
  // an error can say what the other side answered when its body cannot.
  std::string ResultReason;
  std::string ResponseContentType;
  std::string ResponseBody;
  bool UseProxy = false;
  bool UseTunnel = false;
  bool IsHTTPS = false;
  THTTPProxyRec Proxy;
  TIOManager* Manager = nullptr;  // not owned; main thread only
  std::int32_t PoolIndex = -1;
  // ms, for one request as a whole (connect, handshake, send, the whole response), and so for
  // every wait within it
  std::int32_t Timeout = 90000;
  std::int32_t IdleRounds = 0;
  THTTPIOErrorLevel ErrorLevel = elNone;
  std::string ErrorMessage;
  // The run found its request past the request's write-by window (THTTPConnRec::WriteBy) once
  // connected, and wrote no byte of it: the other side never saw it, unlike a failure after the
  // writing began, which may have reached it. An elSystem error says the same. The connection it
  // made ready stays open for the next request.
  bool PastWriteBy = false;
  bool Active = false;
  std::string LogText;
  std::uint32_t StartTick = 0;
  std::int32_t LoggedBytes = 0;
  THTTPIOEvent OnDone;
  THTTPConnRec Request;

 private:
  friend class THTTPioThread;
  friend class TIOManager;

  bool RunSync();
  void StartAsync(THTTPIOEvent on_done);
  bool StartThread();
  // Ends a run on the main thread: log, completion, back to the pool (or freed, standalone).
  // May free this exchange. The completion may free the exchange itself, or its pool with it;
  // nothing of the exchange is touched after that. REQUIRES: main thread.
  void DoFinish();
  // May free this exchange. REQUIRES: main thread.
  void SetActive(bool value);
  bool ConnectTunnel();
  // One line of a response head (or of a proxy's answer), within the bounds of a line and of the
  // whole head. Empty with the socket's error set on failure.
  std::string RecvHeadLine();
  void SocketMonitor(bool writing, const char* data, std::size_t size);
  void SocketStatus(THRReason reason, const std::string& value);
  // True when the connection can no longer be trusted to be in step with the server.
  bool ConnectionBroken() const;

  // Whether lines are collected: the log hook is read on the main thread only, when a run starts.
  bool collect_log_ = false;
  // The response had no status line, so where it ends cannot be known.
  bool no_status_line_ = false;
  // Set while the exchange runs with its completion dropped because its pool is going away.
  bool abandoned_ = false;
  // Completions of this exchange on the main thread's stack right now (one, unless a completion
  // runs the exchange again synchronously). A run whose completion is under way has as good as
  // ended: a pool going away meanwhile must not wait for it.
  int finishing_ = 0;
  // While a completion runs: where the destructor records that the exchange has been freed.
  bool* freed_flag_ = nullptr;
  // Bytes of the response head read so far.
  std::size_t head_bytes_ = 0;
  // The dump's masking of what is sent (0) and what is received (1): a secret may be split over
  // two reads, so each direction remembers where the last piece ended.
  THTTPDumpMasker dump_masks_[2];
};

}  // namespace varnel
