// A blocking-style TCP client socket with optional TLS, as the HTTP exchange needs it.
//
// Every wait (connect, handshake, each packet read, each write) is bounded by the time-out given to
// the call, and by the socket's deadline while one is set. The socket raises nothing: each failure
// leaves an error number and text (errno numbers; the peer's close is 104, a time-out 110) and is
// reported through the status hook as HR_Error with "number,text". Owned by one exchange and used
// by one thread at a time; only Abort may be called from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;

namespace varnel {

// The socket's status events, by number.
enum THRReason : int {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd,
  HR_SocketCreate,
  HR_SocketClose,
  HR_Bind,
  HR_Connect,
  HR_CanRead,
  HR_CanWrite,
  HR_Listen,
  HR_Accept,
  HR_ReadCount,
  HR_WriteCount,
  HR_Wait,
  HR_Error,
};

inline constexpr const char* SocketReasonName[14] = {
    "HR_ResolvingBegin", "HR_ResolvingEnd", "HR_SocketCreate", "HR_SocketClose", "HR_Bind",
    "HR_Connect",        "HR_CanRead",      "HR_CanWrite",     "HR_Listen",      "HR_Accept",
    "HR_ReadCount",      "HR_WriteCount",   "HR_Wait",         "HR_Error"};

// Error numbers of the socket layer that are not plain errno values of a system call.
inline constexpr int kSocketPeerClosed = 104;     // ECONNRESET: orderly close or reset
inline constexpr int kSocketTimedOut = 110;       // ETIMEDOUT
inline constexpr int kSocketProtocolError = 71;   // EPROTO: TLS failure or broken framing
inline constexpr int kSocketHostNotFound = 113;   // EHOSTUNREACH: name resolution failed
inline constexpr int kSocketCancelled = 125;      // ECANCELED: Abort was called
inline constexpr int kSocketMessageTooLong = 90;  // EMSGSIZE

class TSocket {
 public:
  using StatusHook = std::function<void(THRReason reason, const std::string& value)>;
  using MonitorHook = std::function<void(bool writing, const char* data, std::size_t size)>;

  TSocket();
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  void SetStatusHook(StatusHook hook) { status_hook_ = std::move(hook); }
  void SetMonitorHook(MonitorHook hook) { monitor_hook_ = std::move(hook); }

  int LastError() const { return last_error_; }
  const std::string& LastErrorDesc() const { return last_error_desc_; }
  void ResetLastError();
  // Records an error found above the socket (broken framing) as this socket's error and reports
  // it like one of its own.
  void SetError(int number, const std::string& text);
  // The last read ended because the peer closed in order: a FIN on plain TCP, close_notify on TLS.
  bool PeerClosedCleanly() const { return peer_closed_cleanly_; }

  bool IsOpen() const { return fd_ >= 0; }
  bool IsTls() const { return ssl_ != nullptr; }

  // Resolves `host` (hosts file and DNS) and connects to the first address that answers. Binds to
  // `local_address` first unless it is empty or an any-address. Closes any open connection first.
  // A port that is not a number from 1 to 65535 is refused with EINVAL.
  bool Connect(const std::string& host, const std::string& port, const std::string& local_address,
               int timeout_ms);
  // TLS handshake over the open connection: SNI for a host name, and the server's chain checked
  // against the trust store and its name (or IP address) against `server_name`.
  bool StartTls(const std::string& server_name, int timeout_ms);
  void CloseSocket();

  // Sends all of `data` with MSG_NOSIGNAL.
  bool SendString(std::string_view data, int timeout_ms);
  // One line; the ending (CR LF, a bare CR or a bare LF) is removed. Empty with an error on
  // failure; a line longer than `max_length` bytes (its ending not counted) fails with 90. Each
  // byte is looked at once, however many reads the line takes.
  std::string RecvString(int timeout_ms,
                         std::size_t max_length = std::numeric_limits<std::size_t>::max());
  // The bytes the last RecvString took from the stream, its line ending included, so that a
  // reader can bound a whole head and not only each of its lines.
  std::size_t LastLineBytes() const { return last_line_bytes_; }
  // Whatever is buffered, or the next packet. With `close_is_end`, the peer's orderly close is
  // not reported to the status hook (the error number is still 104).
  std::string RecvPacket(int timeout_ms, bool close_is_end = false);
  // Appends exactly `size` bytes to `out`, stopping at the first error.
  bool RecvBufferStr(std::string& out, std::size_t size, int timeout_ms);

  // True when the open connection has nothing waiting: no byte buffered here or in TLS, and a poll
  // without waiting finds the socket not readable (a peer's close makes it readable).
  bool IsIdleAndClean();

  // A point in time after which every wait and every read or write still to come fails with 110,
  // whatever time-out it was given: one bound for all the steps of a request together. A server
  // that sends a byte now and then would otherwise keep each single wait short, and the request
  // going for ever.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  // Any thread: fails the current wait and every later operation with 125 at once.
  void Abort();
  bool Aborted() const { return cancelled_.load(); }
  // Sleeps `ms` milliseconds, never less unless Abort is called meanwhile.
  void SleepUnlessAborted(int ms);

 private:
  enum class Wait { kReady, kTimedOut, kCancelled, kFailed };
  // A time-out is reported only once `timeout_ms` have passed in full, or the deadline has, never a
  // fraction early.
  Wait WaitFor(short events, int timeout_ms);
  // Reads what the connection has into the buffer, waiting up to `timeout_ms`.
  bool Fill(int timeout_ms, bool close_is_end);
  bool FailErrno(int number);
  bool PastDeadline() const { return std::chrono::steady_clock::now() >= deadline_; }
  bool FailPeerClosed(bool clean, bool report, const std::string& text);
  void Status(THRReason reason, const std::string& value);
  // Passes over the LF of a CR LF split across reads, for a line read and a raw read alike (a CR LF
  // is the usual end of a head before a body). True when a byte was passed over.
  bool DropPendingLf();
  // One read of whatever has already arrived, without waiting and without reporting errors.
  void TryReadNow();
  std::size_t Buffered() const { return buffer_.size() - read_pos_; }

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };

  int fd_ = -1;
  int cancel_fd_ = -1;  // an eventfd every wait also polls; Abort writes it
  std::atomic<bool> cancelled_{false};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::string buffer_;
  std::size_t read_pos_ = 0;
  // The line just read ended in CR at the end of the data so far: an LF that comes next still
  // belongs to that line's ending. A bare LF ends its line alone, so nothing follows it here.
  bool pending_lf_ = false;
  std::size_t last_line_bytes_ = 0;
  int last_error_ = 0;
  std::string last_error_desc_;
  bool peer_closed_cleanly_ = false;
  StatusHook status_hook_;
  MonitorHook monitor_hook_;
};

// Sets a socket's deadline for as long as it lives.
class TSocketDeadline {
 public:
  TSocketDeadline(TSocket& socket, std::chrono::steady_clock::time_point deadline)
      : socket_(socket) {
    socket_.SetDeadline(deadline);
  }
  ~TSocketDeadline() { socket_.ClearDeadline(); }
  TSocketDeadline(const TSocketDeadline&) = delete;
  TSocketDeadline& operator=(const TSocketDeadline&) = delete;

 private:
  TSocket& socket_;
};

}  // namespace varnel
