// The exchange session of the process and the requests that carry it: the session token, the
// request set-up of every API call (application key and token header lines), and the identity
// service's login, logout and keep-alive.
//
// The token is written on the main thread (login, logout) and read on any thread (the session
// check of every exchange), always whole: it is published under a lock. The password, the token
// and the application key never appear in a log line or an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "transport/http_conn_rec.h"
#include "transport/http_io.h"

namespace varnel {

// Placeholder token while a login request runs, so that its exchange passes the session check.
inline constexpr const char* kLoginPendingToken = "none";

// A session is held while the token is not empty. Any thread.
bool IsLoggedIn();
// A copy of the token. Any thread.
std::string SessionToken();
// REQUIRES: main thread.
void SetSessionToken(std::string token);

// Prepares `request` for a POST of an API call to `url`: keep-alive as long as an idle exchange
// stays pooled plus a minute, JSON content type, and the Accept, X-Authentication and
// X-Application header lines appended to its Headers. REQUIRES: main thread.
void SetupRequest(THTTPConnRec& request, const std::string& url);

// application/x-www-form-urlencoded serialisation of the bytes of `text`.
std::string FormEncode(std::string_view text);

// Synchronous login: the calling main thread waits for it, serving its queue meanwhile, and gives
// it up when a stop is requested; `on_done` sees the finished exchange, on the calling thread,
// before the reply is evaluated. True when logged in afterwards. REQUIRES: main thread.
bool DoLogin(const std::string& user, const std::string& password, THTTPIOEvent on_done);
// How long a logout may take as a whole before it is given up. It is sent at the stop, which must
// not wait the exchange's full time-out for a goodbye that no one needs: a session left open
// expires at the exchange by itself.
inline constexpr std::chrono::milliseconds kLogoutTimeout{5000};

// Synchronous logout, given up after kLogoutTimeout; true when the session is over. REQUIRES: main
// thread.
bool DoLogout(THTTPIOEvent on_done);
// The keep-alive request on a worker; `on_done` runs on the main thread. REQUIRES: main thread.
void DoKeepAlive(THTTPIOEvent on_done);

}  // namespace varnel
