#include "transport/http_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/global_settings.h"
#include "common/log.h"
#include "common/main_thread.h"
#include "common/text_utils.h"
#include "transport/http_dump.h"
#include "transport/http_io_thread.h"
#include "transport/http_request_writer.h"
#include "transport/io_manager.h"

namespace varnel {

namespace {

// The exchanges running asynchronously, with a serial each so that a freed exchange is never
// mistaken for a new one at the same address. Main thread only.
struct RunningEntry {
  THTTPIO* io;
  std::uint64_t serial;
};
std::vector<RunningEntry> running_runs;
std::uint64_t last_run_serial = 0;

int DumpLevel() {
  return std::clamp(HTTPDumpLevel.load(), 0, 2);
}

}  // namespace

THTTPIO::THTTPIO(TIOManager* manager) : Manager(manager) {
  Socket.SetStatusHook(
      [this](THRReason reason, const std::string& value) { SocketStatus(reason, value); });
  Socket.SetMonitorHook([this](bool writing, const char* data, std::size_t size) {
    SocketMonitor(writing, data, size);
  });
  IdleRounds = IOIdleRounds.load();
  PoolIndex = -1;
  // Not virtual here: a derived exchange's constructor resets its own part after this one.
  THTTPIO::Reset();
  Active = false;
}

THTTPIO::~THTTPIO() {
  // A completion still on the stack must not touch the exchange once it returns.
  if (freed_flag_ != nullptr) *freed_flag_ = true;
  // Whoever frees an exchange has taken it out of its pool first; the hooks must not outlive it.
  Socket.SetStatusHook(nullptr);
  Socket.SetMonitorHook(nullptr);
  Socket.CloseSocket();
}

void THTTPIO::Reset() {
  ResponseBody.clear();
  LogText.clear();
  StartTick = 0;
  LoggedBytes = 0;
  ResponseContentType.clear();
  PastWriteBy = false;
  no_status_line_ = false;
  for (THTTPDumpMasker& mask : dump_masks_) mask.Restart();
  SetError(elNone, "");
}

bool THTTPIO::Execute(const THTTPConnRec& request) {
  Request = request;
  collect_log_ = LogAssigned();
  return RunSync();
}

bool THTTPIO::ExecuteServing(const THTTPConnRec& request, const std::function<bool()>& give_up,
                             std::chrono::milliseconds poll) {
  MainThreadQueue& queue = MainThreadQueue::Instance();
  if (!queue.IsMainThread()) return Execute(request);
  Request = request;
  collect_log_ = LogAssigned();
  bool succeeded = false;
  std::exception_ptr error;
  std::atomic<bool> ended{false};
  // Until it is joined, the thread is the exchange's only user; only the socket's Abort may be
  // called from here meanwhile.
  std::thread transaction([&] {
    try {
      succeeded = Transact();
    } catch (...) {
      error = std::current_exception();
    }
    ended.store(true);
    queue.Wake();
  });
  bool aborted = false;
  try {
    while (!queue.ServeUntil([&] { return ended.load(); }, poll)) {
      if (!aborted && give_up && give_up()) {
        Socket.Abort();
        aborted = true;
      }
    }
  } catch (...) {
    Socket.Abort();
    transaction.join();
    throw;
  }
  transaction.join();
  if (error) {
    Disconnect();
    std::rethrow_exception(error);
  }
  DoFinish();
  return succeeded;
}

bool THTTPIO::RunSync() {
  bool succeeded = false;
  try {
    succeeded = Transact();
  } catch (...) {
    Disconnect();
    throw;
  }
  DoFinish();
  return succeeded;
}

void THTTPIO::ExecuteAsync(THTTPIOEvent on_done, const THTTPConnRec& request) {
  if (!on_done.HasCode()) return;
  Request = request;
  StartAsync(on_done);
}

void THTTPIO::ExecuteStandaloneAsync(std::unique_ptr<THTTPIO> io, THTTPIOEvent on_done,
                                     const THTTPConnRec& request) {
  if (!io || !on_done.HasCode()) return;
  io->Manager = nullptr;
  // From here the run owns the exchange; DoFinish frees it.
  io.release()->ExecuteAsync(on_done, request);
}

void THTTPIO::StartAsync(THTTPIOEvent on_done) {
  if (!on_done.HasCode()) return;
  OnDone = on_done;
  SetActive(true);
  collect_log_ = LogAssigned();
  Reset();
  Log("Creating new thread ...");
  // Once started, the worker is the exchange's only user: it writes "Thread started ..." itself.
  if (!StartThread()) {
    Log("Error starting thread ...");
    DoFinish();  // may free this exchange
  }
}

bool THTTPIO::StartThread() {
  try {
    THTTPioThread::Start(this);
    return true;
  } catch (const std::exception&) {
    SetError(elSystem, "Error starting thread");
    return false;
  }
}

bool THTTPIO::ConnectionBroken() const {
  // A request found past its window left the connection as the connect made it, with nothing
  // written or read: kept, it carries the request sent again at once, where a new connect could
  // outlast the next window too.
  const bool untouched = PastWriteBy && Socket.LastError() == 0;
  return Socket.IsOpen() && !untouched &&
         (ErrorLevel == elSystem || ErrorLevel == elNetwork || no_status_line_ ||
          Socket.LastError() != 0);
}

void THTTPIO::DoFinish() {
  // A late or leftover response must never pass for the answer to the next request.
  if (ConnectionBroken()) Disconnect();
  std::exception_ptr completion_error;
  // The completion may free this exchange, directly or with its pool (the exchange client's
  // shutdown does): the destructor then sets `freed`, and nothing of the exchange is touched.
  bool freed = false;
  bool* const outer_freed = std::exchange(freed_flag_, &freed);
  ++finishing_;
  try {
    FlushLog(true);
    if (OnDone.HasCode() && !abandoned_) OnDone(*this);
  } catch (...) {
    completion_error = std::current_exception();
  }
  if (freed) {
    // A completion further down the stack (the exchange run again from its own completion) must
    // learn of it too.
    if (outer_freed != nullptr) *outer_freed = true;
  } else {
    freed_flag_ = outer_freed;
    --finishing_;
    // Only the outermost completion ends the run: an inner one leaves the exchange in place.
    if (Active && finishing_ == 0) SetActive(false);  // may free this exchange
  }
  if (completion_error) std::rethrow_exception(completion_error);
}

void THTTPIO::SetActive(bool value) {
  if (Active == value) return;
  if (value) {
    if (Manager != nullptr) Manager->TakeFromPool(this);
    Active = true;
    running_runs.push_back({this, ++last_run_serial});
    return;
  }
  std::erase_if(running_runs, [this](const RunningEntry& entry) { return entry.io == this; });
  Active = false;
  if (Manager != nullptr) {
    Manager->ReturnToPool(this);
    return;
  }
  // A standalone exchange, or one its pool gave up at shutdown: the run owned it and has ended.
  delete this;
}

std::size_t THTTPIO::RunningCount() {
  return running_runs.size();
}

bool THTTPIO::AbortRuns(TIOManager* manager, std::chrono::milliseconds bound) {
  std::vector<std::uint64_t> aborted;
  for (const RunningEntry& entry : running_runs) {
    THTTPIO* io = entry.io;
    if (manager != nullptr && io->Manager != manager) continue;
    // Whatever the completion belongs to is being freed; the exchange now ends alone.
    io->abandoned_ = true;
    io->OnDone = THTTPIOEvent{};
    if (io->Manager != nullptr) io->Manager->ReleaseRunning(io);
    io->Manager = nullptr;
    // A run whose completion is under way (the one asking, say) ends as soon as the completion
    // returns, and frees itself then; waiting for it here would wait for ourselves.
    if (io->finishing_ > 0) continue;
    io->Socket.Abort();
    aborted.push_back(entry.serial);
  }
  auto all_ended = [&aborted] {
    return std::none_of(running_runs.begin(), running_runs.end(), [&](const RunningEntry& entry) {
      return std::find(aborted.begin(), aborted.end(), entry.serial) != aborted.end();
    });
  };
  MainThreadQueue& queue = MainThreadQueue::Instance();
  if (!aborted.empty() && queue.IsMainThread()) queue.ServeUntil(all_ended, bound);
  return all_ended();
}

void THTTPIO::SetError(THTTPIOErrorLevel level, const std::string& text) {
  if (level == elNone) {
    ErrorLevel = elNone;
    ErrorMessage.clear();
    return;
  }
  if (ErrorLevel == elSystem || ErrorLevel == elNetwork) return;
  ErrorLevel = level;
  ErrorMessage = ErrorLevelPrefix[level] + Trim(text);
}

void THTTPIO::Log(const std::string& text) {
  std::string prefix;
  if (DebugMode.load()) {
    if (StartTick == 0) {
      StartTick = TIOManager::GetTick();
    } else {
      prefix = std::to_string(TIOManager::TickDelta(StartTick, TIOManager::GetTick())) + " ms - ";
    }
  }
  if (!collect_log_) return;
  LogText += LocalTimeStamp();
  LogText += " - ";
  LogText += prefix;
  LogText += text;
  LogText += "\r\n";
}

void THTTPIO::FlushLog(bool clear) {
  if (LogAssigned()) varnel::Log(LogText, false);
  if (clear) LogText.clear();
}

void THTTPIO::SocketStatus(THRReason reason, const std::string& value) {
  if (reason == HR_Error) SetError(elNetwork, value);
  if (!collect_log_) return;
  if (reason == HR_Error) Log(value);
  const int level = DumpLevel();
  if (level > 1 && LoggedBytes > HTTPDumpLimits[level]) return;
  std::string line = "Socket status changed to: ";
  line += SocketReasonName[reason];
  if (!value.empty()) {
    line += ", Value: ";
    line += value;
  }
  Log(line);
}

void THTTPIO::SocketMonitor(bool writing, const char* data, std::size_t size) {
  if (!collect_log_) return;
  const int level = DumpLevel();
  const auto limit = static_cast<std::size_t>(HTTPDumpLimits[level]);
  THTTPDumpMasker& mask = dump_masks_[writing ? 0 : 1];
  if (level != 0) {
    if (LoggedBytes > HTTPDumpLimits[level]) {
      // What is left out cannot be followed; masking starts afresh with what is shown next.
      mask.Restart();
      return;
    }
    LoggedBytes += static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX));
  }
  std::string text = mask.Mask(std::string_view(data, size));
  if (text.size() > limit) text.resize(limit);
  Log((writing ? "Send: " : "Recieve: ") + text);
}

void THTTPIO::PrepareTarget() {
  IsHTTPS = Request.Protocol == "https";
  UseTunnel = IsHTTPS && !Proxy.Host.empty();
  UseProxy = !Proxy.Host.empty() && !UseTunnel;
  if (UseProxy) {
    ConnectHost = Proxy.Host;
    ConnectPort = Proxy.Port;
  } else {
    ConnectHost = Request.Host;
    ConnectPort = Request.Port;
  }
}

bool THTTPIO::IsConnected() {
  return Socket.IsOpen() && ConnectedHost == ConnectHost && ConnectedPort == ConnectPort &&
         Socket.IsIdleAndClean();
}

bool THTTPIO::Connect() {
  PrepareTarget();
  IdleRounds = IOIdleRounds.load();
  if (IsConnected()) return true;
  ConnectedHost.clear();
  ConnectedPort.clear();
  Socket.CloseSocket();
  // Binding to the any-address would pin the socket to IPv4; only a chosen address is bound.
  const std::string& host = UseTunnel ? Proxy.Host : ConnectHost;
  const std::string& port = UseTunnel ? Proxy.Port : ConnectPort;
  if (!Socket.Connect(host, port, LocalAddress, Timeout)) return false;
  if (UseTunnel && !ConnectTunnel()) return false;
  if (IsHTTPS && !Socket.StartTls(ConnectHost, Timeout)) return false;
  ConnectedHost = ConnectHost;
  ConnectedPort = ConnectPort;
  return true;
}

bool THTTPIO::ConnectTunnel() {
  const std::string target = HostText(ConnectHost) + ":" + ConnectPort;
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!Proxy.User.empty()) {
    connect += "Proxy-Authorization: Basic " + Base64Encode(Proxy.User + ":" + Proxy.Password);
    connect += "\r\n";
  }
  connect += "\r\n";
  if (!Socket.SendString(connect, Timeout)) return false;
  head_bytes_ = 0;
  std::string status;
  while (status.empty() && Socket.LastError() == 0) status = RecvHeadLine();
  for (std::string line = status; Socket.LastError() == 0;) {
    line = RecvHeadLine();
    if (line.empty()) break;
  }
  if (Socket.LastError() != 0) return false;
  const std::size_t blank = status.find(' ');
  if (blank == std::string::npos || status.compare(blank + 1, 1, "2") != 0) {
    Socket.SetError(ECONNREFUSED, "Proxy refused the tunnel: " + CleanForeignText(status));
    return false;
  }
  return true;
}

void THTTPIO::Disconnect() {
  Socket.CloseSocket();
  ConnectedHost.clear();
  ConnectedPort.clear();
}

bool THTTPIO::Transact() {
  if (!Active) Reset();
  Log("HTTP transaction begins.");
  no_status_line_ = false;
  PastWriteBy = false;
  Socket.ResetLastError();
  // The time-out is the request's, from here to the end of its response: connecting, the
  // handshake, sending and every read share it.
  const TSocketDeadline deadline(
      Socket, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(Timeout, 0)));

  std::string header;
  PrepareTarget();
  if (!BuildRequestHeader(header, static_cast<std::int32_t>(Request.Body.size()))) {
    Log("HTTP transaction completed with error.");
    return false;
  }
  const auto socket_failed = [this] {
    // The status hook has normally recorded the socket's own error already.
    SetError(elNetwork, std::to_string(Socket.LastError()) + "," + Socket.LastErrorDesc());
    Disconnect();
    Log("HTTP transaction completed with error.");
    return false;
  };
  if (!Connect()) return socket_failed();
  // Asked after the connect and the handshake, which may take long, with nothing that waits
  // between here and the first byte: a request that would leave late does not leave at all.
  if (!Request.WriteBy.AllowsNow()) {
    PastWriteBy = true;
    SetError(elSystem, "Request not written: past its write-by time");
    Log("HTTP transaction completed with error.");
    return false;
  }
  if (!Socket.SendString(header + Request.Body, Timeout)) return socket_failed();
  LoggedBytes = 0;
  const bool status_read = ReadStatus();
  // A status read that failed at the socket (a time-out, the peer's close, a line too long) ends
  // the exchange: reading on would only wait out the time-out once more.
  const bool body_read = Socket.LastError() == 0 && ReadHeadersAndBody(Request.Method);
  const bool succeeded = status_read && body_read;
  if (ConnectionBroken()) Disconnect();
  Log(succeeded ? "HTTP transaction completed successfully."
                : "HTTP transaction completed with error.");
  return succeeded;
}

bool THTTPIO::BuildRequestHeader(std::string& header, std::int32_t content_length) {
  std::string error;
  if (WriteRequestHeader(Request, UseProxy, Proxy, content_length, header, error)) return true;
  SetError(elSystem, "Request refused: " + error);
  return false;
}

}  // namespace varnel
