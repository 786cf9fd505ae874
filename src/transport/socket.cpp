#include "transport/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "transport/tls_context.h"

namespace varnel {

namespace {

constexpr int kSocketBufferBytes = 65536;
constexpr std::size_t kReadChunk = 65536;

std::string ErrnoText(int number) {
  char buffer[128];
  return strerror_r(number, buffer, sizeof buffer);
}

bool IsAnyAddress(const std::string& address) {
  return address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]";
}

// getaddrinfo would connect "99999" to port 34463 and "" to port 0, and reports a port name as an
// unknown host; so a port is checked first: decimal digits only, 1 to 65535.
bool IsPortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int value = std::stoi(port);
  return value >= 1 && value <= 65535;
}

bool IsIpAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

using Clock = std::chrono::steady_clock;

// The time left until `deadline` as a poll() time-out. Rounded up: a truncated count would wake
// poll() up to a millisecond before the deadline, and a wait would then end early.
int PollTimeoutUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

}  // namespace

void TSocket::SslFree::operator()(ssl_st* ssl) const {
  SSL_free(ssl);
}

TSocket::TSocket() {
  cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TSocket::~TSocket() {
  CloseSocket();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

void TSocket::ResetLastError() {
  last_error_ = 0;
  last_error_desc_.clear();
  peer_closed_cleanly_ = false;
}

void TSocket::SetError(int number, const std::string& text) {
  last_error_ = number;
  last_error_desc_ = text;
  Status(HR_Error, std::to_string(number) + "," + text);
}

void TSocket::Status(THRReason reason, const std::string& value) {
  if (status_hook_) status_hook_(reason, value);
}

bool TSocket::FailErrno(int number) {
  SetError(number, ErrnoText(number));
  return false;
}

bool TSocket::FailPeerClosed(bool clean, bool report, const std::string& text) {
  peer_closed_cleanly_ = clean;
  last_error_ = kSocketPeerClosed;
  last_error_desc_ = text;
  if (report) Status(HR_Error, std::to_string(kSocketPeerClosed) + "," + text);
  return false;
}

void TSocket::Abort() {
  cancelled_.store(true);
  if (cancel_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(cancel_fd_, &one, sizeof one);
  }
}

void TSocket::SleepUnlessAborted(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!cancelled_.load() && Clock::now() < deadline) {
    pollfd cancel{cancel_fd_, POLLIN, 0};
    ::poll(&cancel, cancel_fd_ >= 0 ? 1 : 0, PollTimeoutUntil(deadline));
  }
}

TSocket::Wait TSocket::WaitFor(short events, int timeout_ms) {
  if (cancelled_.load()) return Wait::kCancelled;
  const auto deadline = std::min(
      Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), deadline_);
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, cancel_fd_ >= 0 ? 2 : 1, PollTimeoutUntil(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (cancelled_.load() || (fds[1].revents & POLLIN) != 0) return Wait::kCancelled;
    if (rc == 0) {
      // The deadline, not poll(), says when the time is up.
      if (Clock::now() < deadline) continue;
      return Wait::kTimedOut;
    }
    // An error or hang-up is for the following read or write to report precisely.
    return Wait::kReady;
  }
}

bool TSocket::Connect(const std::string& host, const std::string& port,
                      const std::string& local_address, int timeout_ms) {
  CloseSocket();
  ResetLastError();
  if (cancelled_.load()) return FailErrno(kSocketCancelled);
  if (!IsPortNumber(port)) {
    SetError(EINVAL, "Invalid port: " + port);
    return false;
  }

  Status(HR_ResolvingBegin, host + ":" + port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  if (resolved != 0) {
    SetError(kSocketHostNotFound, std::string("Host not found: ") + gai_strerror(resolved));
    return false;
  }

  int last_errno = ECONNREFUSED;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    Status(HR_ResolvingEnd, AddressText(address->ai_addr));
    const int fd =
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    fd_ = fd;
    Status(HR_SocketCreate, std::to_string(address->ai_family));
    const int size = kSocketBufferBytes;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    if (!IsAnyAddress(local_address)) {
      addrinfo bind_hints{};
      bind_hints.ai_family = address->ai_family;
      bind_hints.ai_socktype = SOCK_STREAM;
      bind_hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
      addrinfo* local = nullptr;
      const int local_rc = getaddrinfo(local_address.c_str(), "0", &bind_hints, &local);
      std::unique_ptr<addrinfo, AddrInfoFree> local_owner(local);
      if (local_rc != 0 || ::bind(fd_, local->ai_addr, local->ai_addrlen) != 0) {
        last_errno = local_rc != 0 ? EADDRNOTAVAIL : errno;
        CloseSocket();
        continue;
      }
      Status(HR_Bind, local_address);
    }

    if (::connect(fd_, address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_errno = errno;
        CloseSocket();
        continue;
      }
      const Wait wait = WaitFor(POLLOUT, timeout_ms);
      if (wait == Wait::kCancelled) {
        CloseSocket();
        return FailErrno(kSocketCancelled);
      }
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (wait == Wait::kTimedOut) {
        so_error = kSocketTimedOut;
      } else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
        so_error = errno;
      }
      if (so_error != 0) {
        last_errno = so_error;
        CloseSocket();
        continue;
      }
    }
    Status(HR_Connect, AddressText(address->ai_addr) + ":" + port);
    return true;
  }
  return FailErrno(last_errno);
}

bool TSocket::StartTls(const std::string& server_name, int timeout_ms) {
  auto fail = [this](const std::string& text) {
    SetError(kSocketProtocolError, "TLS: " + text);
    return false;
  };
  std::string context_error;
  SSL_CTX* context = SharedTlsContext(context_error);
  if (context == nullptr) return fail(context_error);
  ERR_clear_error();
  ssl_.reset(SSL_new(context));
  if (!ssl_) return fail(TakeTlsErrors());
  BIO* bio = NewNoSignalSocketBio(fd_);
  if (bio == nullptr) return fail(TakeTlsErrors());
  SSL_set_bio(ssl_.get(), bio, bio);

  if (IsIpAddress(server_name)) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      return fail(TakeTlsErrors());
    }
  } else {
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl_.get(), server_name.c_str()) != 1 ||
        SSL_set1_host(ssl_.get(), server_name.c_str()) != 1) {
      return fail(TakeTlsErrors());
    }
  }
  SSL_set_connect_state(ssl_.get());

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl_.get(), rc);
    Wait wait;
    if (error == SSL_ERROR_WANT_READ) {
      wait = WaitFor(POLLIN, timeout_ms);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      wait = WaitFor(POLLOUT, timeout_ms);
    } else {
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
      }
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return fail("handshake ended by the peer");
      }
      return fail(TakeTlsErrors());
    }
    if (wait == Wait::kCancelled) return FailErrno(kSocketCancelled);
    if (wait == Wait::kTimedOut) return FailErrno(kSocketTimedOut);
    if (wait == Wait::kFailed) return FailErrno(errno);
  }
}

void TSocket::CloseSocket() {
  if (ssl_) {
    // A healthy session says goodbye; one that failed may not even have a peer left.
    if (last_error_ == 0 && fd_ >= 0) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ssl_.reset();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    Status(HR_SocketClose, "");
  }
  buffer_.clear();
  read_pos_ = 0;
  pending_lf_ = false;
}

bool TSocket::SendString(std::string_view data, int timeout_ms) {
  if (fd_ < 0) return FailErrno(ENOTCONN);
  if (monitor_hook_ && !data.empty()) monitor_hook_(true, data.data(), data.size());
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (cancelled_.load()) return FailErrno(kSocketCancelled);
    if (PastDeadline()) return FailErrno(kSocketTimedOut);
    short want = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      std::size_t written = 0;
      const int rc = SSL_write_ex(ssl_.get(), data.data() + sent, data.size() - sent, &written);
      if (rc == 1) {
        sent += written;
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), rc);
      if (error == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_SYSCALL && errno != 0) return FailErrno(errno);
        SetError(kSocketProtocolError, "TLS: " + TakeTlsErrors());
        return false;
      }
    } else {
      const ssize_t rc = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (rc >= 0) {
        sent += static_cast<std::size_t>(rc);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno);
    }
    const Wait wait = WaitFor(want, timeout_ms);
    if (wait == Wait::kCancelled) return FailErrno(kSocketCancelled);
    if (wait == Wait::kTimedOut) return FailErrno(kSocketTimedOut);
    if (wait == Wait::kFailed) return FailErrno(errno);
  }
  return true;
}

bool TSocket::Fill(int timeout_ms, bool close_is_end) {
  if (fd_ < 0) return FailErrno(ENOTCONN);
  // What has been read goes once it outweighs what is left, so that a stream of short lines or
  // chunks keeps the buffer small without moving each byte more than about once.
  if (read_pos_ > 0 &&
      (read_pos_ == buffer_.size() || (read_pos_ >= kReadChunk && read_pos_ >= Buffered()))) {
    buffer_.erase(0, read_pos_);
    read_pos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    if (cancelled_.load()) return FailErrno(kSocketCancelled);
    // A stream that never pauses would never reach a wait that could end at the deadline.
    if (PastDeadline()) return FailErrno(kSocketTimedOut);
    short want = POLLIN;
    std::size_t got = 0;
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      const int rc = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
      if (rc != 1) {
        const int error = SSL_get_error(ssl_.get(), rc);
        if (error == SSL_ERROR_ZERO_RETURN) {
          return FailPeerClosed(true, !close_is_end, ErrnoText(kSocketPeerClosed));
        }
        if (error == SSL_ERROR_WANT_WRITE) {
          want = POLLOUT;
        } else if (error != SSL_ERROR_WANT_READ) {
          if (error == SSL_ERROR_SYSCALL && errno != 0 && errno != ECONNRESET) {
            return FailErrno(errno);
          }
          if (error == SSL_ERROR_SSL &&
              ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            SetError(kSocketProtocolError, "TLS: " + TakeTlsErrors());
            return false;
          }
          // A FIN without close_notify: whatever was being read may have been cut short.
          ERR_clear_error();
          return FailPeerClosed(false, true, "Connection closed without TLS close_notify");
        }
      }
    } else {
      const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, 0);
      if (rc > 0) {
        got = static_cast<std::size_t>(rc);
      } else if (rc == 0) {
        return FailPeerClosed(true, !close_is_end, ErrnoText(kSocketPeerClosed));
      } else if (errno == ECONNRESET) {
        return FailPeerClosed(false, true, ErrnoText(kSocketPeerClosed));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return FailErrno(errno);
      }
    }
    if (got > 0) {
      if (monitor_hook_) monitor_hook_(false, chunk, got);
      buffer_.append(chunk, got);
      return true;
    }
    const Wait wait = WaitFor(want, timeout_ms);
    if (wait == Wait::kCancelled) return FailErrno(kSocketCancelled);
    if (wait == Wait::kTimedOut) return FailErrno(kSocketTimedOut);
    if (wait == Wait::kFailed) return FailErrno(errno);
  }
}

bool TSocket::DropPendingLf() {
  if (!pending_lf_ || Buffered() == 0) return false;
  const bool skip = buffer_[read_pos_] == '\n';
  if (skip) ++read_pos_;
  pending_lf_ = false;
  return skip;
}

std::string TSocket::RecvString(int timeout_ms, std::size_t max_length) {
  last_line_bytes_ = 0;
  // Bytes after read_pos_ already searched for a line end: a long line arriving in many reads is
  // searched once, not again from its start at every read. read_pos_ stays put meanwhile (a
  // pending half of a line ending goes before anything is searched), and Fill moves the buffer's
  // unread bytes only as a whole, so the count stays valid.
  std::size_t searched = 0;
  for (;;) {
    if (DropPendingLf()) ++last_line_bytes_;
    const std::string_view waiting(buffer_.data() + read_pos_, Buffered());
    const std::size_t end = waiting.find_first_of("\r\n", searched);
    const std::size_t length = end == std::string_view::npos ? waiting.size() : end;
    if (length > max_length) {
      SetError(kSocketMessageTooLong, "Line longer than " + std::to_string(max_length) + " bytes");
      return std::string();
    }
    if (end != std::string_view::npos) {
      std::string line(waiting.substr(0, end));
      std::size_t next = end + 1;
      // A bare LF ends its line alone: a CR after it belongs to what follows (a body or chunk may
      // start with one). A CR may be the first half of a CR LF.
      if (waiting[end] == '\r') {
        if (next < waiting.size()) {
          if (waiting[next] == '\n') ++next;
        } else {
          pending_lf_ = true;
        }
      }
      read_pos_ += next;
      last_line_bytes_ += next;
      return line;
    }
    searched = waiting.size();
    if (!Fill(timeout_ms, false)) return std::string();
  }
}

std::string TSocket::RecvPacket(int timeout_ms, bool close_is_end) {
  DropPendingLf();
  if (Buffered() == 0) {
    if (!Fill(timeout_ms, close_is_end)) return std::string();
    DropPendingLf();
    if (Buffered() == 0 && !Fill(timeout_ms, close_is_end)) return std::string();
  }
  std::string packet = buffer_.substr(read_pos_);
  buffer_.clear();
  read_pos_ = 0;
  return packet;
}

bool TSocket::RecvBufferStr(std::string& out, std::size_t size, int timeout_ms) {
  std::size_t left = size;
  while (left > 0) {
    DropPendingLf();
    if (Buffered() == 0) {
      if (!Fill(timeout_ms, false)) return false;
      continue;
    }
    const std::size_t take = std::min(left, Buffered());
    out.append(buffer_, read_pos_, take);
    read_pos_ += take;
    left -= take;
  }
  return true;
}

void TSocket::TryReadNow() {
  pollfd probe{fd_, POLLIN, 0};
  if (::poll(&probe, 1, 0) != 1) return;
  char chunk[4096];
  std::size_t got = 0;
  if (ssl_) {
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got) != 1) got = 0;
    ERR_clear_error();
  } else {
    const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    got = rc > 0 ? static_cast<std::size_t>(rc) : 0;
  }
  if (got == 0) return;
  if (monitor_hook_) monitor_hook_(false, chunk, got);
  buffer_.append(chunk, got);
}

bool TSocket::IsIdleAndClean() {
  if (fd_ < 0 || cancelled_.load()) return false;
  // The LF of the last line's CR LF may have come after that line was read.
  if (pending_lf_ && Buffered() == 0) TryReadNow();
  DropPendingLf();
  pending_lf_ = false;
  if (Buffered() > 0) return false;
  // SSL_has_pending also counts received record bytes not yet decrypted, which SSL_pending misses.
  if (ssl_ && SSL_has_pending(ssl_.get()) == 1) return false;
  pollfd probe{fd_, POLLIN, 0};
  int rc = ::poll(&probe, 1, 0);
  // A TLS 1.3 server sends its session tickets after the handshake, records without data that a
  // connection made ready but not used yet still holds. Taken in (a peek consumes no data), they
  // leave it clean; data, the peer's close or an error do not. A few rounds: a server sends a
  // ticket or two, not a stream.
  for (int round = 0; rc == 1 && ssl_ && round < 4; ++round) {
    char byte = 0;
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_peek_ex(ssl_.get(), &byte, 1, &got);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_READ || SSL_has_pending(ssl_.get()) == 1) return false;
    rc = ::poll(&probe, 1, 0);
  }
  return rc == 0;
}

}  // namespace varnel
