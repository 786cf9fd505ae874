/*
 * Makes one client context on first use, under a mutex, and a custom BIO type whose callbacks call
 * send and recv on a descriptor kept in the BIO's data pointer. When the socket is not ready, a
 * callback returns 0 with a retry flag set, which tells OpenSSL to wait rather than fail. Error
 * texts come from the calling thread's queue, so they must be taken on the thread whose call
 * failed.
 */
#include "transport/tls_context.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace varnel {

namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct BioMethodDeleter {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

int FdOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

// EINTR counts as not ready too, so an interrupted call is retried instead of being taken for a
// failure.
bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int NoSignalWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  // A retry flag left from an earlier call would make a hard failure look like a wait.
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(FdOf(bio), data, size, MSG_NOSIGNAL);
  if (sent < 0) {
    if (WouldBlock(errno)) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(sent);
  return 1;
}

int NoSignalRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(FdOf(bio), data, size, 0);
  if (got < 0) {
    if (WouldBlock(errno)) BIO_set_retry_read(bio);
    return 0;
  }
  if (got == 0) {
    // The peer's FIN: tell OpenSSL it is an end of file, not a reason to retry.
    errno = 0;
    return 0;
  }
  *read = static_cast<size_t>(got);
  return 1;
}

long NoSignalCtrl(BIO* bio, int command, long, void* out) {
  switch (command) {
    // OpenSSL flushes during the handshake and takes 0 as not done; nothing is buffered here, so
    // there is nothing to wait for.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (out != nullptr) *static_cast<int*>(out) = FdOf(bio);
      return FdOf(bio);
    default:
      return 0;
  }
}

int NoSignalCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* NoSignalMethod() {
  static const std::unique_ptr<BIO_METHOD, BioMethodDeleter> method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnel nosignal socket");
    BIO_meth_set_write_ex(made, NoSignalWrite);
    BIO_meth_set_read_ex(made, NoSignalRead);
    BIO_meth_set_ctrl(made, NoSignalCtrl);
    BIO_meth_set_create(made, NoSignalCreate);
    return std::unique_ptr<BIO_METHOD, BioMethodDeleter>(made);
  }();
  return method.get();
}

}  // namespace

ssl_ctx_st* SharedTlsContext(std::string& error) {
  static std::mutex lock;
  static std::unique_ptr<SSL_CTX, SslCtxDeleter> context;
  static std::string make_error;
  std::lock_guard<std::mutex> guard(lock);
  if (context) return context.get();
  // A failure is final: its prefix keeps make_error non-empty, so later calls get the first text
  // without another attempt.
  if (!make_error.empty()) {
    error = make_error;
    return nullptr;
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> made(SSL_CTX_new(TLS_client_method()));
  if (made && SSL_CTX_set_default_verify_paths(made.get()) == 1) {
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    // A write that has to be retried may then pass the same bytes from a different address.
    SSL_CTX_set_mode(made.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    context = std::move(made);
    return context.get();
  }
  make_error = "TLS context: " + TakeTlsErrors();
  error = make_error;
  return nullptr;
}

bio_st* NewNoSignalSocketBio(int fd) {
  BIO* bio = BIO_new(NoSignalMethod());
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

std::string TakeTlsErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

void ReleaseThreadTlsState() {
  OPENSSL_thread_stop();
}

}  // namespace varnel
