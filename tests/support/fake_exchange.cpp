/*
 * Serves HTTP requests on a loopback server as an exchange would: the identity service under /api/
 * and JSON-RPC under /exchange/. Each connection runs through Serve, which reads a request, has
 * Answer classify, record and possibly delay it, and sends back what Identity or RPC produced.
 * Tests steer this from other threads through setters and handlers. One mutex guards that shared
 * state, and one condition variable wakes request threads, held handshakes and waiting tests
 * alike, so wakeups use notify_all and waits recheck their own condition.
 */
#include "support/fake_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "support/test_ca.h"

namespace varnel::testing {

namespace {

using nlohmann::json;

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Maps lower-cased field names to trimmed values. The scan starts at the first CRLF, which skips
// the request line, and `at` always rests on the CRLF before the next line. A line without a
// closing CRLF is not recorded.
std::map<std::string, std::string> HeaderFields(const std::string& head) {
  std::map<std::string, std::string> fields;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    const std::string line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // emplace keeps the first value when a field is repeated; later ones are dropped.
      fields.emplace(Lower(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
    at = end;
  }
  return fields;
}

// application/x-www-form-urlencoded, as a server reads it.
std::string FormDecode(const std::string& text) {
  std::string decoded;
  // A percent sign without two hex digits after it is kept as it stands: "a%2Bb" becomes "a+b",
  // while "a%2" stays "a%2".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Splits on '&' and '=' before decoding, so an escaped separator stays within its value:
// "password=b%26c" gives "b&c". A name without '=' gets an empty value, empty pairs are skipped,
// and the last of repeated names wins.
json FormFields(const std::string& body) {
  json fields = json::object();
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (!pair.empty()) {
      fields[FormDecode(pair.substr(0, equals))] =
          equals == std::string::npos ? "" : FormDecode(pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return fields;
}

std::string IdentityBody(const std::string& token, const std::string& product, bool success,
                         const std::string& error) {
  // In the order the identity service writes them.
  return nlohmann::ordered_json{{"token", token},
                                {"product", product},
                                {"status", success ? "SUCCESS" : "FAIL"},
                                {"error", error}}
      .dump();
}

// The error code sits two levels down, in data under a key that is itself the exception's name;
// "exceptionname" tells the reader which key to look under. `id` echoes the request's id.
std::string RPCError(const std::string& exception, const std::string& code, const json& id) {
  json reply = {
      {"jsonrpc", "2.0"},
      {"error",
       {{"code", -32099},
        {"message", "ANGX-0003"},
        {"data",
         {{exception,
           {{"requestUUID", "fake-exchange-0001"}, {"errorCode", code}, {"errorDetails", ""}}},
          {"exceptionname", exception}}}}},
      {"id", id}};
  return reply.dump();
}

}  // namespace

// Expects the name in lower case, since HeaderFields stores the keys that way. A missing header
// and an empty one both give "".
std::string Call::Header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? "" : found->second;
}

Reply Reply::Result(nlohmann::json value) {
  Reply reply;
  reply.kind = Kind::kResult;
  reply.value = std::move(value);
  return reply;
}

Reply Reply::Error(std::string error_code) {
  Reply reply;
  reply.kind = Kind::kError;
  reply.text = std::move(error_code);
  return reply;
}

Reply Reply::Raw(std::string response) {
  Reply reply;
  reply.kind = Kind::kRaw;
  reply.text = std::move(response);
  return reply;
}

nlohmann::json AccountFundsJson(double available) {
  return {{"availableToBetBalance", available},
          {"exposure", 0.0},
          {"retainedCommission", 0.0},
          {"exposureLimit", -10000.0},
          {"discountRate", 0.0},
          {"pointsBalance", 0},
          {"wallet", "UK"}};
}

// Content-Length counts the bytes of the body. No Connection header is written here; Serve inserts
// one when it is about to close.
std::string JSONResponse(const std::string& body, int status, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

FakeExchange::FakeExchange() {
  const TestCA& ca = TestCA::Instance();
  server_ =
      std::make_unique<LoopbackServer>([this](ServerConnection& connection) { Serve(connection); },
                                       ca.localhost.cert, ca.localhost.key);
  server_->SetHandshakeGate([this] { WaitAtHandshake(); });
}

// Wakes every waiting request and handshake before the server goes; otherwise its threads could
// sit in a wait that nobody ends. The server is reset here explicitly, while the mutex, handlers
// and other state its threads use still exist.
FakeExchange::~FakeExchange() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    holding_ = false;
  }
  changed_.notify_all();
  server_.reset();
  // The variables are removed, not put back to values they had before SetHostVariables.
  if (hosts_set_) {
    for (const char* name : {"VARNEL_UK_API_HOST", "VARNEL_AU_API_HOST", "VARNEL_IDENTITY_HOST"}) {
      unsetenv(name);
    }
  }
}

// Replaces an earlier handler for the method. Requests copy the handler under the lock, so one
// already running finishes with the old one.
void FakeExchange::On(const std::string& method, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handlers_[method] = std::move(handler);
}

void FakeExchange::SetCredentials(std::string user, std::string password) {
  std::lock_guard<std::mutex> guard(lock_);
  user_ = std::move(user);
  password_ = std::move(password);
}

void FakeExchange::SetAppKey(std::string app_key) {
  std::lock_guard<std::mutex> guard(lock_);
  app_key_ = std::move(app_key);
}

void FakeExchange::SetToken(std::string token) {
  std::lock_guard<std::mutex> guard(lock_);
  token_ = std::move(token);
}

// Requests are still recorded while replies are held, so a test can wait for a call to arrive and
// act before it is answered.
void FakeExchange::HoldReplies() {
  std::lock_guard<std::mutex> guard(lock_);
  holding_ = true;
}

void FakeExchange::ReleaseReplies() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = false;
  }
  changed_.notify_all();
}

// A zero or negative delay removes the entry, so the method answers at once again.
void FakeExchange::SetReplyDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(lock_);
  if (delay.count() > 0) {
    reply_delays_[method] = delay;
  } else {
    reply_delays_.erase(method);
  }
}

std::vector<Call> FakeExchange::Calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Counts all calls recorded since construction, not just those after this call. Returns false if
// the count is not reached within the timeout.
bool FakeExchange::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::string FakeExchange::Host() const {
  return "localhost:" + server_->PortText();
}

void FakeExchange::SetHostVariables() {
  const std::string host = Host();
  for (const char* name : {"VARNEL_UK_API_HOST", "VARNEL_AU_API_HOST", "VARNEL_IDENTITY_HOST"}) {
    setenv(name, host.c_str(), 1);
  }
  hosts_set_ = true;
}

void FakeExchange::Serve(ServerConnection& connection) {
  int number;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbers connections from 1, so recorded calls show which of them shared a connection.
    number = ++connections_seen_;
  }
  while (auto request = connection.ReadRequest()) {
    Call call;
    const std::string line = request->RequestLine();
    const std::size_t blank = line.find(' ');
    // Takes the text between the first two blanks: in "POST /api/login HTTP/1.1" they are at 4 and
    // 15, giving the 10 characters "/api/login".
    call.path = line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
    call.head = request->head;
    call.headers = HeaderFields(request->head);
    call.body = request->body;
    call.connection = number;
    bool closing = Lower(call.Header("connection")) == "close";
    // Answer also fills in call.method, which the check below depends on.
    std::string response = Answer(call);
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing = closing || close_every_;
      // The hold is set before the response is sent, so a client that reacts to this answer by
      // opening a new connection finds handshakes already held. An empty text matches any response
      // to the method.
      if (!hold_handshakes_after_.empty() && call.method == hold_handshakes_after_ &&
          response.find(hold_handshakes_text_) != std::string::npos) {
        holding_handshakes_ = true;
      }
    }
    // An empty raw reply: the connection goes without an answer, as after a reset.
    if (response.empty()) return;
    // The header goes right after the status line. Raw text that is not HTTP is sent unchanged,
    // though the connection still closes after it.
    if (closing && response.starts_with("HTTP/")) {
      response.insert(response.find("\r\n") + 2, "Connection: close\r\n");
    }
    if (!connection.Send(response) || closing) return;
  }
}

void FakeExchange::CloseEveryConnection(bool close) {
  std::lock_guard<std::mutex> guard(lock_);
  close_every_ = close;
}

void FakeExchange::HoldHandshakesAfter(const std::string& method, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_handshakes_after_ = method;
  hold_handshakes_text_ = text;
}

void FakeExchange::ReleaseHandshakes() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Disarms the trigger as well as lifting the hold; otherwise the next matching answer would
    // hold handshakes again.
    hold_handshakes_after_.clear();
    holding_handshakes_ = false;
  }
  changed_.notify_all();
}

int FakeExchange::HeldHandshakes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_handshakes_;
}

void FakeExchange::SetHandshakeDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(lock_);
  handshake_delay_ = delay;
}

// Runs the fixed delay first and checks the hold afterwards, so a hold set during the delay still
// catches this handshake. Both waits end early on shutdown.
void FakeExchange::WaitAtHandshake() {
  std::unique_lock<std::mutex> lock(lock_);
  if (handshake_delay_.count() > 0) {
    changed_.wait_for(lock, handshake_delay_, [this] { return stopping_; });
  }
  if (!holding_handshakes_) return;
  ++held_handshakes_;
  changed_.wait(lock, [this] { return !holding_handshakes_ || stopping_; });
  --held_handshakes_;
}

std::string FakeExchange::Answer(Call& call) {
  json id = 1;
  const bool identity = call.path.starts_with("/api/");
  const bool rpc = call.path.starts_with("/exchange/") && call.path.ends_with("/json-rpc/v1");
  // The method is what follows the five characters of "/api/", so "/api/login" gives "login".
  if (identity) {
    call.method = call.path.substr(5);
    if (call.method == "login") call.params = FormFields(call.body);
  } else if (rpc) {
    // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
    // the method stays empty and RPC answers with a parse error.
    const json envelope = json::parse(call.body, nullptr, false);
    if (envelope.is_object()) {
      call.method = envelope.value("method", "");
      call.params = envelope.value("params", json());
      id = envelope.value("id", json());
    }
  }

  {
    std::unique_lock<std::mutex> lock(lock_);
    // Recorded after parsing, so tests see the method and parameters, but before any wait. The
    // delay below starts only once held replies are released.
    calls_.push_back(call);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_ || stopping_; });
    if (const auto delay = reply_delays_.find(call.method); delay != reply_delays_.end()) {
      changed_.wait_for(lock, delay->second, [this] { return stopping_; });
    }
  }
  if (identity) return Identity(call);
  if (rpc) return RPC(call, id);
  const std::string page = "<html><body>Not found</body></html>";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string FakeExchange::Identity(const Call& call) {
  std::unique_lock<std::mutex> lock(lock_);
  const std::string app_key = app_key_;
  const std::string token = token_;
  // Only login requests have their parameters parsed; for the others params is null, and value()
  // would throw on it.
  const bool known_user = call.params.is_object() && call.params.value("username", "") == user_ &&
                          call.params.value("password", "") == password_;
  Handler handler;
  if (const auto found = handlers_.find(call.method); found != handlers_.end()) {
    handler = found->second;
  }
  // Unlocked before the handler runs: it may block or call back into this object, and the mutex is
  // not recursive.
  lock.unlock();

  if (call.Header("x-application") != app_key) {
    return JSONResponse(IdentityBody("", "", false, "INPUT_VALIDATION_ERROR"));
  }
  // A handler takes over after the application key check but before the credential and session
  // checks, so it answers even for a wrong password or token.
  if (handler) {
    const Reply reply = handler(call);
    if (reply.kind == Reply::Kind::kRaw) return reply.text;
    if (reply.kind == Reply::Kind::kError) {
      return JSONResponse(IdentityBody("", app_key, false, reply.text));
    }
    return JSONResponse(reply.value.dump());
  }
  if (call.method == "login") {
    return JSONResponse(known_user
                            ? IdentityBody(token, app_key, true, "")
                            : IdentityBody("", app_key, false, "INVALID_USERNAME_OR_PASSWORD"));
  }
  if (call.Header("x-authentication") != token) {
    return JSONResponse(IdentityBody("", app_key, false, "NO_SESSION"));
  }
  return JSONResponse(IdentityBody(token, app_key, true, ""));
}

// Checks run in a fixed order: readable method, application key, session token, then handler.
// Unlike in Identity, a handler here runs only for calls with a valid session. After SetToken,
// calls with the old token get INVALID_SESSION_INFORMATION.
std::string FakeExchange::RPC(const Call& call, const json& id) {
  std::unique_lock<std::mutex> lock(lock_);
  const bool key_ok = call.Header("x-application") == app_key_;
  const bool token_ok = call.Header("x-authentication") == token_;
  Handler handler;
  if (const auto found = handlers_.find(call.method); found != handlers_.end()) {
    handler = found->second;
  }
  lock.unlock();

  const std::string exception =
      call.path.find("/account/") != std::string::npos ? "AccountAPINGException" : "APINGException";
  if (call.method.empty()) {
    return JSONResponse(json{
        {"jsonrpc", "2.0"},
        {"error", {{"code", -32700}, {"message", "DSC-0008"}}},
        {"id", nullptr}}.dump());
  }
  if (!key_ok) return JSONResponse(RPCError(exception, "INVALID_APP_KEY", id));
  if (!token_ok) return JSONResponse(RPCError(exception, "INVALID_SESSION_INFORMATION", id));
  // A method without a handler gets JSON-RPC's "method not found" code, so a test must register
  // each method it expects to succeed.
  if (!handler) {
    return JSONResponse(json{
        {"jsonrpc", "2.0"},
        {"error", {{"code", -32601}, {"message", "DSC-0021"}}},
        {"id", id}}.dump());
  }
  const Reply reply = handler(call);
  if (reply.kind == Reply::Kind::kRaw) return reply.text;
  if (reply.kind == Reply::Kind::kError) return JSONResponse(RPCError(exception, reply.text, id));
  return JSONResponse(json{{"jsonrpc", "2.0"}, {"result", reply.value}, {"id", id}}.dump());
}

}  // namespace varnel::testing
