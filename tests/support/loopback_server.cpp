/*
 * Runs a small TCP or TLS server for tests. An accept thread takes connections off the listening
 * socket and gives each a thread, which passes the optional gate, does the TLS handshake where
 * there is a context, and hands a ServerConnection to the test's handler. Received bytes collect
 * in the connection's buffer, and requests are cut from it by header end and Content-Length. The
 * list of open descriptors is shared under one mutex with the destructor, which shuts down
 * whatever is still listed to wake blocked handlers before it joins them.
 */
#include "support/loopback_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "common/worker_thread.h"

namespace varnel::testing {

namespace {

void FreeSsl(ssl_st* ssl) {
  if (ssl != nullptr) SSL_free(ssl);
}
void FreeCtx(ssl_ctx_st* ctx) {
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

// A socket with a receive time-out fails a waiting read with EINTR when the process was stopped
// and continued (a debugger, a loaded machine's scheduler, a test that throttles the process),
// even without a signal handler: the handshake goes on rather than hanging up on the client.
bool AcceptTlsHandshake(ssl_st* ssl) {
  for (;;) {
    // SSL_accept leaves errno alone on some failures, so an EINTR left over from an earlier call
    // would turn a real failure into another round.
    errno = 0;
    const int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl, rc);
    if ((error == SSL_ERROR_SYSCALL || error == SSL_ERROR_WANT_READ ||
         error == SSL_ERROR_WANT_WRITE) &&
        errno == EINTR) {
      // SSL_get_error looks at the thread's error queue as well, so an entry left here would be
      // taken for the outcome of the next call.
      ERR_clear_error();
      continue;
    }
    ERR_clear_error();
    return false;
  }
}

// poll(), going on after a signal (a stopped and continued process) with the time still left.
int PollRetrying(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early time-out. A deadline
    // already past is clamped to 0 below, because poll takes a negative time as no limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    const int ready = poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, left)));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

}  // namespace

// Takes over both the descriptor and ssl. A null ssl makes reads and writes go to the bare socket.
ServerConnection::ServerConnection(int fd, ssl_st* ssl, std::function<void()> before_close)
    : fd_(fd),
      before_close_(std::move(before_close)),
      own_ctx_(nullptr, FreeCtx),
      ssl_(ssl, FreeSsl) {}

void ServerConnection::CloseDescriptor() {
  if (before_close_) before_close_();
  ::close(fd_);
}

bool ServerConnection::AcceptTls(const std::string& cert_file, const std::string& key_file) {
  own_ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!own_ctx_ || SSL_CTX_use_certificate_chain_file(own_ctx_.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(own_ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  // Once ssl_ is set, reads and writes go through TLS, so a plain answer, such as the one to
  // CONNECT, must be sent before this call.
  ssl_.reset(SSL_new(own_ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  if (!buffer_.empty()) return false;  // the client may not speak TLS before it is answered
  return AcceptTlsHandshake(ssl_.get());
}

ServerConnection::~ServerConnection() {
  Close();
}

std::optional<ReceivedRequest> ServerConnection::ReadRequest(std::chrono::milliseconds timeout) {
  // One deadline covers head and body together: a client that trickles bytes does not get a fresh
  // time-out with each chunk.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto read_more = [&]() -> bool {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || closed_) return false;
    // Bytes that OpenSSL has already decrypted no longer make the socket readable; polling for
    // them could wait out the whole time-out.
    if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
      pollfd probe{fd_, POLLIN, 0};
      if (PollRetrying(&probe, 1, deadline) != 1) return false;
    }
    char chunk[16384];
    int got = 0;
    do {
      errno = 0;
      got = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk)
                 : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
    } while (got < 0 && errno == EINTR);  // a stopped and continued process, as above
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return std::nullopt;
  }
  ReceivedRequest request;
  // The cut keeps the empty line: for "GET / HTTP/1.1" with no header lines, end is 14 and the
  // head has 18 bytes.
  request.head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  std::size_t length = 0;
  std::string lower = request.head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not count. The pattern is 17 characters long, hence the offset below; stoul skips the
  // space after the colon and stops at the line's end. Without the header the body is empty.
  const std::size_t field = lower.find("\r\ncontent-length:");
  if (field != std::string::npos) length = std::stoul(lower.substr(field + 17));
  while (buffer_.size() < length) {
    if (!read_more()) return std::nullopt;
  }
  request.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return request;
}

bool ServerConnection::Send(std::string_view data) {
  if (closed_) return false;
  std::size_t sent = 0;
  while (sent < data.size()) {
    // A write may take only part of the data, so the loop goes on from sent. On a plain socket
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE.
    const int rc =
        ssl_ ? SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(data.size() - sent))
             : static_cast<int>(::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
    if (rc <= 0) return false;
    sent += static_cast<std::size_t>(rc);
  }
  return true;
}

bool ServerConnection::SendBytewise(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The separate segments also depend on the TCP_NODELAY that AcceptLoop sets; on TLS each byte
    // is a record of its own.
    if (!Send(data.substr(i, 1))) return false;
    // Give each byte its own segment rather than letting them pile up in the send buffer.
    usleep(200);
  }
  return true;
}

void ServerConnection::Close() {
  if (closed_) return;
  // Set first by all three ways of closing, so the destructor's Close does nothing after a handler
  // has ended the connection itself.
  closed_ = true;
  // A single call sends close_notify and does not wait for the peer's.
  if (ssl_) SSL_shutdown(ssl_.get());
  ::shutdown(fd_, SHUT_WR);
  CloseDescriptor();
}

void ServerConnection::CloseWithoutNotify() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_WR);
  CloseDescriptor();
}

void ServerConnection::Reset() {
  if (closed_) return;
  closed_ = true;
  // Lingering for zero seconds makes close drop unsent data and send RST. No shutdown comes before
  // it, as that would send a FIN first.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseDescriptor();
}

bool ServerConnection::WaitForPeerClose(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd probe{fd_, POLLIN, 0};
  // Readable means either data or the end of the stream; only the read below tells them apart. On
  // a plain socket a byte that did arrive is peeked and stays, on TLS it is consumed.
  if (PollRetrying(&probe, 1, std::chrono::steady_clock::now() + timeout) != 1) return false;
  char byte;
  if (ssl_) return SSL_read(ssl_.get(), &byte, 1) <= 0;
  return recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

// The null ctx_ is what marks a plain server, both for Url and for the connection threads.
LoopbackServer::LoopbackServer(Handler handler, Family family) : ctx_(nullptr, FreeCtx) {
  Start(std::move(handler), family);
}

LoopbackServer::LoopbackServer(Handler handler, const std::string& cert_file,
                               const std::string& key_file)
    : ctx_(SSL_CTX_new(TLS_server_method()), FreeCtx) {
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("loopback server: cannot load " + cert_file);
  }
  Start(std::move(handler), Family::kIpv4);
}

void LoopbackServer::Start(Handler handler, Family family) {
  // Set before the accept thread starts, because connection threads read handler_ without the
  // lock.
  handler_ = std::move(handler);
  family_ = family;
  sockaddr_storage storage{};
  socklen_t length;
  if (family == Family::kIpv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  listen_fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname writes it
  // back into storage.
  if (listen_fd_ < 0 || bind(listen_fd_, address, length) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, address, &length) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(family == Family::kIpv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // The accept loop polls without a time limit; a write to this descriptor is what wakes it to
  // stop.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  accept_thread_ = StartWorkerThread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(stop_fd_, &one, sizeof one);
  // Joined first, so that no connection can be added once the lists below are taken.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connection_threads_);
  }
  // Joined without the lock, since a connection that ends needs lock_ to take its descriptor off
  // the list.
  for (std::thread& thread : threads) thread.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string LoopbackServer::Url(const std::string& path) const {
  if (ctx_) return "https://localhost:" + std::to_string(port_) + path;
  const char* host = family_ == Family::kIpv6 ? "http://[::1]:" : "http://127.0.0.1:";
  return host + std::to_string(port_) + path;
}

// The handler keeps its own copy of the response. It also ends after ReadRequest's default 20
// seconds without a complete request.
LoopbackServer::Handler LoopbackServer::Answer(std::string response) {
  return [response](ServerConnection& connection) {
    while (connection.ReadRequest()) {
      if (!connection.Send(response)) return;
    }
  };
}

// Applies to connections whose thread has not yet fetched its gate. The destructor joins threads
// waiting in a gate but cannot wake them, so whoever sets one must release it first.
void LoopbackServer::SetHandshakeGate(std::function<void()> gate) {
  std::lock_guard<std::mutex> guard(lock_);
  handshake_gate_ = std::move(gate);
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that fails TLS raises Connections but not
    // Handshakes.
    connections_.fetch_add(1);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.push_back(fd);
    // Finished threads stay in the list until the destructor joins them.
    connection_threads_.push_back(StartWorkerThread([this, fd] {
      std::function<void()> gate;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied so that it runs without the lock; a waiting gate would otherwise block the accept
        // loop and the other connections.
        gate = handshake_gate_;
      }
      if (gate) gate();
      ssl_st* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        // Bounds each wait of the handshake for a client that connects and stays silent.
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!AcceptTlsHandshake(ssl)) {
          SSL_free(ssl);
          // No ServerConnection exists yet to clean up. The lock is held across the close too, so
          // the destructor cannot meet a number that is already closed.
          std::lock_guard<std::mutex> guard(lock_);
          std::erase(open_fds_, fd);
          ::close(fd);
          return;
        }
        handshakes_.fetch_add(1);
      }
      // The server shuts down the descriptors it knows of when it stops; the connection makes it
      // forget this one before closing it, or it might shut down a reused number.
      ServerConnection connection(fd, ssl, [this, fd] {
        std::lock_guard<std::mutex> guard(lock_);
        std::erase(open_fds_, fd);
      });
      handler_(connection);
    }));
  }
}

}  // namespace varnel::testing
