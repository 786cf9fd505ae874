// The process's one TLS client context and the pieces of OpenSSL the socket layer builds on.
//
// The context is made at first use and lives until the process ends. It trusts OpenSSL's default
// certificate locations, which the SSL_CERT_FILE and SSL_CERT_DIR variables replace; they are read
// once, when the context is made. Any thread; making the context is serialised.
#pragma once

#include <string>

struct ssl_ctx_st;
struct bio_st;

namespace varnel {

// The shared client context: peer verification on, default trust store. Null when OpenSSL could
// not make it; `error` then says why.
ssl_ctx_st* SharedTlsContext(std::string& error);

// A BIO over the non-blocking socket `fd` that sends with MSG_NOSIGNAL, so a peer that has gone
// never raises SIGPIPE, whatever thread writes. The BIO does not own the descriptor.
bio_st* NewNoSignalSocketBio(int fd);

// Frees what OpenSSL keeps for the calling thread. A worker calls it when its exchange is done, so
// that a thread ending at the process's exit leaves nothing behind. Any thread.
void ReleaseThreadTlsState();

// The texts of OpenSSL's queued errors of this thread, joined with "; ", and the queue cleared.
std::string TakeTlsErrors();

}  // namespace varnel
