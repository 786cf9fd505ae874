// A stand-in for the exchange on loopback: one TLS server (the test CA's localhost certificate)
// that plays the identity host and both API hosts, speaking their wire format over HTTP/1.1 with
// keep-alive.
//
// Identity: POST /api/login takes a form (username, password) and the X-Application header and
// answers {"token","product","status","error"}; /api/logout and /api/keepAlive want the session
// token in X-Authentication. API: POST .../json-rpc/v1 takes a JSON-RPC 2.0 envelope, checks the
// application key and the session token, and answers the result or the error that the test's
// handler for the method gives (the betting API's APINGException, the account API's
// AccountAPINGException).
//
// Every call is recorded. Handlers run on the server's connection threads; everything here may be
// called from any thread, except PointClientHere (main thread: environment and endpoints).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_io.h"
#include "exchange/bf_session.h"
#include "support/loopback_server.h"

namespace varnel::testing {

// One request as the fake exchange understood it.
struct Call {
  std::string path;       // "/api/login", "/exchange/betting/json-rpc/v1", ...
  std::string method;     // the JSON-RPC method ("SportsAPING/v1.0/listEvents"); for identity calls
                          // the last part of the path ("login", "logout", "keepAlive")
  nlohmann::json params;  // the JSON-RPC params; for a login the decoded form fields
  std::string head;       // request line and header lines, as received
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;                            // as received
  int connection = 0;                          // which connection it came on, from 1

  // The value of a header line; empty when there is none.
  std::string Header(const std::string& lower_name) const;
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

// What a handler answers.
struct Reply {
  enum class Kind { kResult, kError, kRaw };
  // A JSON-RPC result; for an identity call the whole reply object.
  static Reply Result(nlohmann::json value);
  // A JSON-RPC error carrying the API's exception with this errorCode.
  static Reply Error(std::string error_code);
  // These bytes as the whole HTTP response; none closes the connection without an answer.
  static Reply Raw(std::string response);

  Kind kind = Kind::kResult;
  nlohmann::json value;
  std::string text;
};

// The account's funds as getAccountFunds answers them, with `available` to bet and no exposure.
nlohmann::json AccountFundsJson(double available);

// An HTTP/1.1 response with a JSON body, as the exchange sends it.
std::string JSONResponse(const std::string& body, int status = 200,
                         const std::string& reason = "OK");

class FakeExchange {
 public:
  using Handler = std::function<Reply(const Call&)>;

  FakeExchange();
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // The answer to `method` (a JSON-RPC method, or "login", "logout", "keepAlive", which otherwise
  // behave as the identity service does).
  void On(const std::string& method, Handler handler);

  // What the fake accepts and hands out.
  void SetCredentials(std::string user, std::string password);
  void SetAppKey(std::string app_key);
  void SetToken(std::string token);

  // Replies wait, once their call is recorded, until released (the destructor releases too).
  void HoldReplies();
  void ReleaseReplies();

  // The replies to `method` (a JSON-RPC method, or "login", "logout", "keepAlive") wait `delay`
  // once their call is recorded, or until the fake is destroyed; zero takes the delay away.
  void SetReplyDelay(const std::string& method, std::chrono::milliseconds delay);

  // While set, every reply closes its connection, so that each request comes on a new one.
  void CloseEveryConnection(bool close);
  // Once a reply to `method` that holds `text` is about to go out, each new connection waits
  // before its TLS handshake, its client held in the connect before a byte of its request can be
  // written, until ReleaseHandshakes (or the fake's end).
  void HoldHandshakesAfter(const std::string& method, const std::string& text);
  void ReleaseHandshakes();
  // Each new connection waits `delay` before its TLS handshake, as over a slow link (or until the
  // fake's end); zero takes the delay away.
  void SetHandshakeDelay(std::chrono::milliseconds delay);
  // Connections waiting before their handshake now.
  int HeldHandshakes() const;

  std::vector<Call> Calls() const;
  // Waits until at least `count` calls have been recorded.
  bool WaitForCalls(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int Connections() const { return server_->Connections(); }
  // "localhost:<port>"
  std::string Host() const;

  // Points the three exchange hosts of the client at this server and rebuilds the endpoints.
  // REQUIRES: main thread.
  void PointClientHere() {
    SetHostVariables();
    BuildEndpoints();
  }

 private:
  void SetHostVariables();
  void Serve(ServerConnection& connection);
  void WaitAtHandshake();
  std::string Answer(Call& call);
  std::string Identity(const Call& call);
  std::string RPC(const Call& call, const nlohmann::json& id);

  // By method; guarded by lock_.
  std::map<std::string, std::chrono::milliseconds> reply_delays_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;  // guarded by lock_
  std::vector<Call> calls_;                  // guarded by lock_
  std::string user_ = "bot-user";            // guarded by lock_
  std::string password_ = "bot-password";    // guarded by lock_
  std::string app_key_ = "bot-app-key";      // guarded by lock_
  std::string token_ = "bot-session-token";  // guarded by lock_
  bool holding_ = false;                     // guarded by lock_
  bool close_every_ = false;                 // guarded by lock_
  std::string hold_handshakes_after_;        // guarded by lock_
  std::string hold_handshakes_text_;         // guarded by lock_
  bool holding_handshakes_ = false;          // guarded by lock_
  std::chrono::milliseconds handshake_delay_{0};  // guarded by lock_
  int held_handshakes_ = 0;                  // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  int connections_seen_ = 0;                 // guarded by lock_
  bool hosts_set_ = false;                   // main thread
  std::unique_ptr<LoopbackServer> server_;   // last: its threads use everything above
};

// What the completions of exchanges saw, in the order they ran. REQUIRES: main thread.
struct Completions {
  struct Seen {
    THTTPIOErrorLevel level = elNone;
    std::string message;
    std::string json;   // the decoded reply, minified; "nil" when there is none
    std::string token;  // the session token while the completion ran
    bool on_main_thread = false;
  };

  void Done(THTTPIO& io) {
    Seen now;
    now.level = io.ErrorLevel;
    now.message = io.ErrorMessage;
    const auto* bf = dynamic_cast<const TBFio*>(&io);
    now.json = bf != nullptr && bf->JSON ? simdjson::to_string(bf->JSON->Value()) : "nil";
    now.token = SessionToken();
    now.on_main_thread = MainThreadQueue::Instance().IsMainThread();
    seen.push_back(now);
    if (throws) throw std::runtime_error("completion failed");
  }
  THTTPIOEvent Event() { return BindIOEvent<&Completions::Done>(this); }
  // Serves the main thread until `count` completions have run.
  bool WaitFor(std::size_t count) {
    return MainThreadQueue::Instance().ServeUntil([&] { return seen.size() >= count; },
                                                  std::chrono::seconds(30));
  }
  const Seen& Last() const { return seen.back(); }

  std::vector<Seen> seen;
  bool throws = false;
};

// Collects every log line while it lives. REQUIRES: main thread.
class LogCapture {
 public:
  LogCapture() { SetLogProc({&LogCapture::Line, this}); }
  ~LogCapture() { SetLogProc({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text;

 private:
  static void Line(void* object, std::string_view line) {
    static_cast<LogCapture*>(object)->text += line;
  }
};

}  // namespace varnel::testing
