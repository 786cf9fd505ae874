// A server on 127.0.0.1 for the transport's tests, plain or TLS, that speaks whatever bytes the
// test's handler writes.
//
// Each accepted connection runs the handler on a thread of its own; the handler reads requests and
// answers them, byte by byte if it likes, and ends the connection in order, abruptly or with a
// reset. The server counts connections and completed TLS handshakes. Its threads stop, and every
// open connection is shut, when the server is destroyed. Made and destroyed on one thread; the
// counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace varnel::testing {

struct ReceivedRequest {
  std::string head;  // request line and header lines, up to and including the empty line
  std::string body;  // as many bytes as its Content-Length says
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

class ServerConnection {
 public:
  // `before_close` runs just before the descriptor is closed, so that whoever keeps its number can
  // forget it before the number may be reused.
  ServerConnection(int fd, ssl_st* ssl, std::function<void()> before_close = {});
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The next request; nullopt when the peer closed or nothing came within the time-out.
  std::optional<ReceivedRequest> ReadRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Send(std::string_view data);
  // One write per byte, so the client meets every possible split of lines and chunks.
  bool SendBytewise(std::string_view data);
  // Orderly end: close_notify on TLS, then FIN.
  void Close();
  // FIN without close_notify: on TLS the stream ends where it should not.
  void CloseWithoutNotify();
  // RST instead of FIN.
  void Reset();
  // Starts TLS on this plain connection (as a proxy's tunnel target does after CONNECT).
  bool AcceptTls(const std::string& cert_file, const std::string& key_file);
  // True when the peer closes (or resets) within `timeout` without sending anything more.
  bool WaitForPeerClose(std::chrono::milliseconds timeout);

 private:
  void CloseDescriptor();

  int fd_;
  std::function<void()> before_close_;
  std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> own_ctx_;
  std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
  std::string buffer_;
  bool closed_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;

  enum class Family { kIpv4, kIpv6 };

  // Plain TCP, on 127.0.0.1 or on ::1.
  explicit LoopbackServer(Handler handler, Family family = Family::kIpv4);
  // TLS with the given certificate and key files.
  LoopbackServer(Handler handler, const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // "http://127.0.0.1:port" (or "http://[::1]:port") + path, or "https://localhost:port" + path
  // for TLS.
  std::string Url(const std::string& path) const;
  int Connections() const { return connections_.load(); }
  int Handshakes() const { return handshakes_.load(); }

  // Runs on each new connection's thread before its TLS handshake (before the handler on a plain
  // server): a gate that may wait, holding the client in its connect. Any thread.
  void SetHandshakeGate(std::function<void()> gate);

  // A handler that answers every request on its connection with `response`, until the peer
  // closes.
  static Handler Answer(std::string response);

 private:
  void Start(Handler handler, Family family);
  void AcceptLoop();

  std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> ctx_;
  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  Family family_ = Family::kIpv4;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> open_fds_;                    // guarded by lock_
  std::vector<std::thread> connection_threads_;  // guarded by lock_
  std::function<void()> handshake_gate_;         // guarded by lock_
  std::thread accept_thread_;
};

}  // namespace varnel::testing
