#include "exchange/bf_session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/global_settings.h"
#include "common/stop_request.h"
#include "common/text_utils.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_io.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/json_access.h"
#include "transport/http_request_writer.h"

namespace varnel {

namespace {

// The token is replaced on the main thread while workers read it for their session check; the
// lock makes every reader see a whole value.
struct Session {
  std::mutex lock;
  std::string token;  // guarded by lock
};

Session& TheSession() {
  static Session session;
  return session;
}

// Publishes the token it holds when it goes out of scope, however the scope is left: a login
// that ends in any way but success leaves the session logged out, never on the placeholder.
class TokenOnExit {
 public:
  TokenOnExit() = default;
  TokenOnExit(const TokenOnExit&) = delete;
  TokenOnExit& operator=(const TokenOnExit&) = delete;
  ~TokenOnExit() { SetSessionToken(std::move(token)); }

  std::string token;
};

// The decoded reply of a finished identity exchange, when it is a JSON object.
std::optional<TJSONValue> ReplyObject(const TBFio& io) {
  if (!io.JSON) return std::nullopt;
  const TJSONValue reply = io.JSON->Value();
  if (!reply.is_object()) return std::nullopt;
  return reply;
}

// A member read as text, trimmed; nothing when it is missing or cannot be read as text.
std::optional<std::string> ReadText(TJSONValue object, std::string_view name) {
  try {
    return ReadJSONStr(object, name, true);
  } catch (const EJSONError&) {
    return std::nullopt;
  }
}

// An identity request (logout, keep-alive) as an API call is set up, but asking the server to close
// the connection: these requests are rare and their exchange is not pooled.
THTTPConnRec IdentityRequest(const std::string& url) {
  THTTPConnRec request;
  SetupRequest(request, url);
  request.KeepAlive = 0;
  return request;
}

}  // namespace

bool IsLoggedIn() {
  Session& session = TheSession();
  std::lock_guard<std::mutex> guard(session.lock);
  return !session.token.empty();
}

std::string SessionToken() {
  Session& session = TheSession();
  std::lock_guard<std::mutex> guard(session.lock);
  return session.token;
}

void SetSessionToken(std::string token) {
  Session& session = TheSession();
  std::lock_guard<std::mutex> guard(session.lock);
  session.token = std::move(token);
}

void SetupRequest(THTTPConnRec& request, const std::string& url) {
  ParseURL(request, url, "POST");
  // As long as an idle exchange may stay in the pool, plus a minute, so the server does not close
  // a connection the pool still counts on. Unsigned, so that absurd settings wrap instead of
  // overflowing.
  const std::uint64_t product = static_cast<std::uint64_t>(std::int64_t{TickMs.load()}) *
                                static_cast<std::uint64_t>(std::int64_t{IOCleanupTicks.load()}) *
                                static_cast<std::uint64_t>(std::int64_t{IOIdleRounds.load()});
  const std::int64_t seconds = static_cast<std::int64_t>(product) / 1000 + 60;
  request.KeepAlive = static_cast<std::int32_t>(seconds);
  request.ContentType = JSONContentType;
  AppendHeaderLine(request.Headers, "Accept", JSONContentType);
  AppendHeaderLine(request.Headers, "X-Authentication", SessionToken());
  AppendHeaderLine(request.Headers, "X-Application", AppKey);
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

bool DoLogin(const std::string& user, const std::string& password, THTTPIOEvent on_done) {
  if (IsLoggedIn()) return true;
  THTTPConnRec request;
  ParseURL(request, LoginURL, "POST");
  request.KeepAlive = 0;
  request.Body = "username=" + FormEncode(Trim(user)) + "&password=" + FormEncode(Trim(password));
  request.ContentType = "application/x-www-form-urlencoded";
  AppendHeaderLine(request.Headers, "Accept", "application/json");
  AppendHeaderLine(request.Headers, "X-Application", AppKey);

  auto io = std::make_unique<TBFio>(nullptr);
  io->OnDone = on_done;
  TokenOnExit outcome;
  // The placeholder lets the login's own exchange through its session check.
  SetSessionToken(kLoginPendingToken);
  // The main thread keeps serving its jobs meanwhile (the bot's heartbeat among them), and a stop
  // request ends the wait at once instead of after the exchange's time-out.
  if (io->ExecuteServing(request, StopRequested, kStopPollInterval)) {
    if (const auto reply = ReplyObject(*io)) outcome.token = ReadText(*reply, "token").value_or("");
  }
  return !outcome.token.empty();
}

bool DoLogout(THTTPIOEvent on_done) {
  if (!IsLoggedIn()) return true;
  const THTTPConnRec request = IdentityRequest(LogoutURL);
  auto io = std::make_unique<TBFio>(nullptr);
  io->OnDone = on_done;
  io->Timeout = static_cast<std::int32_t>(kLogoutTimeout.count());
  // A logout that did not get through keeps the session: it may still be open at the exchange.
  if (!io->Execute(request)) return false;
  const auto reply = ReplyObject(*io);
  if (!reply) {
    SetSessionToken("");
    return false;
  }
  const auto status = ReadText(*reply, "status");
  if (!status) return false;
  SetSessionToken("");
  return *status == "SUCCESS";
}

void DoKeepAlive(THTTPIOEvent on_done) {
  if (!IsLoggedIn()) return;
  // Always on a worker, whatever AsyncIO says: the caller is the scheduler's tick.
  THTTPIO::ExecuteStandaloneAsync(std::make_unique<TBFio>(nullptr), on_done,
                                  IdentityRequest(KeepAliveURL));
}

}  // namespace varnel
