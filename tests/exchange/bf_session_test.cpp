/*
 * Checks the calls that open, keep and close the exchange session, with the form encoding and
 * request set-up they build on. The session token, application key and timing settings are
 * process-wide, so the fixtures set them before a test and put them back after it. Login and
 * logout have their outcome when they return, while a keep-alive runs on a worker and reports
 * through the main thread's queue. Completions record what each run reported, and the fake
 * exchange records what was sent.
 */
#include "exchange/bf_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_io.h"
#include "exchange/bf_vocabulary.h"
#include "support/fake_exchange.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::Call;
using testing::Completions;
using testing::FakeExchange;
using testing::Reply;

// Letters, digits and the four marks * - . _ pass unchanged, a space becomes a plus sign, and
// other bytes become a percent sign with two upper-case hex digits. Encoding works on bytes, so a
// two-byte UTF-8 letter gives two escapes. The last case states its length of 4 because its
// leading zero byte would otherwise end the string.
TEST(FormEncode, KeepsTheSafeBytesAndEscapesEveryOther) {
  const struct {
    std::string text;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"&=+%", "%26%3D%2B%25"},
      {"~!'()/?#:;,@$[]", "%7E%21%27%28%29%2F%3F%23%3A%3B%2C%40%24%5B%5D"},
      {"\xC3\xBC", "%C3%BC"},  // a non-ASCII letter, byte by byte
      {std::string("\0\t\x7F\xFF", 4), "%00%09%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.text), c.encoded) << c.text;
}

// Settings and the process's session as every test finds and leaves them.
class SessionState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the test's own thread the main one, the thread on which a keep-alive's completion has
    // to arrive.
    MainThreadQueue::Instance().SetMainThread();
    AppKey = "bot-app-key";
    SetSessionToken("");
  }
  // Later tests in the same process read these settings too, so values changed by a test must not
  // outlive it.
  void TearDown() override {
    SetSessionToken("");
    AppKey.clear();
    TickMs.store(100);
    IOCleanupTicks.store(600);
    IOIdleRounds.store(5);
    AsyncIO.store(true);
    HTTPDumpLevel.store(0);
  }
};

using SetupRequestTest = SessionState;

// SetupRequest appends its headers to those already there but empties the body. A caller therefore
// sets the body after this call, and clears Headers before using the same record again.
TEST_F(SetupRequestTest, PostsJSONWithTheSessionHeadersAfterTheCallersOwn) {
  SetSessionToken("tok-1");
  THTTPConnRec request;
  request.Headers = "X-Own: 1\r\n";
  request.Body = "left over";
  SetupRequest(request, "https://localhost:4443/exchange/betting/json-rpc/v1");
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Host, "localhost");
  EXPECT_EQ(request.Port, "4443");
  EXPECT_EQ(request.URI, "/exchange/betting/json-rpc/v1");
  EXPECT_EQ(request.Body, "");
  EXPECT_EQ(request.ContentType, "application/json");
  EXPECT_EQ(request.Headers,
            "X-Own: 1\r\nAccept: application/json\r\nX-Authentication: tok-1\r\n"
            "X-Application: bot-app-key\r\n");
}

// The expected value is 60 seconds plus tick length times cleanup ticks times idle rounds, in
// whole seconds. For the first row 100 ms * 600 * 5 is 300000 ms, so 300 + 60 = 360. In the last
// row the product is 10^12 ms, too large for 32 bits, while the result of 1000000060 still fits.
TEST_F(SetupRequestTest, KeepAliveOutlastsTheLongestIdleStayInThePool) {
  const struct {
    std::int32_t tick_ms, cleanup_ticks, idle_rounds, keep_alive;
  } cases[] = {
      {100, 600, 5, 360},
      {50, 600, 5, 210},
      {1, 1, 1, 60},  // under a second of idling truncates away
      // Beyond 32 bits on the way, inside them at the end.
      {100000, 100000, 100, 1000000060},
  };
  for (const auto& c : cases) {
    TickMs.store(c.tick_ms);
    IOCleanupTicks.store(c.cleanup_ticks);
    IOIdleRounds.store(c.idle_rounds);
    // A new record for each row, since headers would pile up in a reused one.
    THTTPConnRec request;
    SetupRequest(request, "https://localhost/x");
    EXPECT_EQ(request.KeepAlive, c.keep_alive) << c.tick_ms << " " << c.cleanup_ticks;
  }
}

// The identity requests against the fake exchange over verified TLS.
class Session : public SessionState {
 protected:
  // Runs once for the suite, before a test connects, so that the client accepts the fake
  // exchange's certificate.
  static void SetUpTestSuite() { testing::TrustTestCA(); }
  // The base set-up comes first, so each test starts logged out before the client is pointed at
  // its own fake exchange.
  void SetUp() override {
    SessionState::SetUp();
    fake_.PointClientHere();
  }

  FakeExchange fake_;
  Completions completions_;
};

TEST_F(Session, LoginSendsTheTrimmedFormAndTakesTheToken) {
  // Holds the characters that would break a form if sent bare: & and = separate fields, + means a
  // space and % starts an escape. The blanks put around it in the call are trimmed, while the one
  // inside belongs to the password and must survive.
  const std::string password = "p&s=s+w%rd \xC3\xBC";
  fake_.SetCredentials("bob smith", password);
  EXPECT_TRUE(DoLogin(" \tbob smith ", "  " + password + "\r\n", completions_.Event()));
  EXPECT_EQ(SessionToken(), "bot-session-token");
  ASSERT_EQ(completions_.seen.size(), 1u);
  // The completion sees the exchange before the session is decided.
  EXPECT_EQ(completions_.Last().token, kLoginPendingToken);
  EXPECT_EQ(completions_.Last().level, elNone);

  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const Call& login = calls[0];
  EXPECT_EQ(login.RequestLine(), "POST /api/login HTTP/1.1");
  // Checks the bytes as sent; the next line checks that they decode to the trimmed name and the
  // unchanged password.
  EXPECT_EQ(login.body, "username=bob+smith&password=p%26s%3Ds%2Bw%25rd+%C3%BC");
  EXPECT_EQ(login.params, (json{{"username", "bob smith"}, {"password", password}}));
  EXPECT_EQ(login.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(login.Header("accept"), "application/json");
  EXPECT_EQ(login.Header("x-application"), "bot-app-key");
  // No session value goes out with a login, not even the placeholder that the completion sees.
  EXPECT_EQ(login.Header("x-authentication"), "");
  EXPECT_EQ(login.Header("connection"), "close");
}

TEST_F(Session, LoginThatFailsLeavesTheSessionLoggedOut) {
  const std::string page = "<html></html>";
  // An empty message marks replies that came through without an error but held no usable token.
  // The completion reports nothing wrong there, so only DoLogin's false result tells the caller
  // that the login failed.
  const struct {
    const char* name;
    Reply reply;
    const char* message;
  } cases[] = {
      {"refused", Reply::Error("INVALID_USERNAME_OR_PASSWORD"),
       "Application: INVALID_USERNAME_OR_PASSWORD"},
      {"reply is an array", Reply::Result(json::array({"bot-session-token"})), ""},
      {"reply is a string", Reply::Result("bot-session-token"), ""},
      {"token blank", Reply::Result({{"token", " \t"}, {"status", "SUCCESS"}, {"error", ""}}), ""},
      {"token null", Reply::Result({{"token", nullptr}, {"status", "SUCCESS"}}), ""},
      {"no token member", Reply::Result({{"status", "SUCCESS"}}), ""},
      {"HTML page",
       Reply::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\n\r\n" + page),
       "Application: Unsupported content type recieved (HTTP 200 OK)"},
      {"service unavailable",
       Reply::Raw("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{}"),
       "HTTP: Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.On("login", [&](const Call&) { return c.reply; });
    // Cleared for each case, so that the count below proves exactly one completion per login.
    completions_.seen.clear();
    EXPECT_FALSE(DoLogin("bot-user", "bot-password", completions_.Event()));
    EXPECT_EQ(SessionToken(), "");
    ASSERT_EQ(completions_.seen.size(), 1u);
    EXPECT_EQ(completions_.Last().message, c.message);
  }
}

TEST_F(Session, LoginWithTheWrongPasswordTellsWhy) {
  EXPECT_FALSE(DoLogin("bot-user", "not-the-password", completions_.Event()));
  EXPECT_FALSE(IsLoggedIn());
  ASSERT_EQ(completions_.seen.size(), 1u);
  EXPECT_EQ(completions_.Last().message, "Application: INVALID_USERNAME_OR_PASSWORD");
}

// Blanks around the token are removed before it is stored; otherwise they would end up in the
// X-Authentication header of later requests.
TEST_F(Session, LoginReplyTokenIsTrimmed) {
  fake_.On("login", [](const Call&) {
    return Reply::Result({{"token", "  tok-2\t"}, {"status", "SUCCESS"}, {"error", ""}});
  });
  EXPECT_TRUE(DoLogin("bot-user", "bot-password", completions_.Event()));
  EXPECT_EQ(SessionToken(), "tok-2");
}

TEST_F(Session, LoginThatCannotConnectLeavesTheSessionLoggedOut) {
  const auto& ca = testing::TestCA::Instance();
  // This server's certificate does not come from the trusted test CA, so the TLS handshake fails
  // before a login form is sent. That is why the error is expected at network level and not as a
  // refusal by the application.
  testing::LoopbackServer untrusted(testing::LoopbackServer::Answer(""), ca.untrusted.cert,
                                    ca.untrusted.key);
  LoginURL = untrusted.Url("/api/login");
  EXPECT_FALSE(DoLogin("bot-user", "bot-password", completions_.Event()));
  // Rebuilds the endpoints straight after the login, ahead of the ASSERT below, which could leave
  // the test early with LoginURL still pointing at the local server.
  BuildEndpoints();
  EXPECT_EQ(SessionToken(), "");
  ASSERT_EQ(completions_.seen.size(), 1u);
  EXPECT_EQ(completions_.Last().level, elNetwork);
}

// The exception passes through DoLogin to its caller, and the placeholder token has to be removed
// on that path as well. Left behind, it would stand where later requests take their session token.
TEST_F(Session, LoginWhoseCompletionThrowsLeavesNoPlaceholder) {
  completions_.throws = true;
  EXPECT_THROW(DoLogin("bot-user", "bot-password", completions_.Event()), std::runtime_error);
  EXPECT_EQ(SessionToken(), "");
}

// Without a token a logout counts as done and a keep-alive starts no run. With a token a login
// returns true at once and keeps the session. Neither the completion nor the exchange hears of
// these calls.
TEST_F(Session, RequestsThatHaveNothingToDoSendNothing) {
  EXPECT_TRUE(DoLogout(completions_.Event()));
  DoKeepAlive(completions_.Event());
  EXPECT_EQ(THTTPIO::RunningCount(), 0u);
  SetSessionToken("bot-session-token");
  EXPECT_TRUE(DoLogin("bot-user", "bot-password", completions_.Event()));
  EXPECT_EQ(SessionToken(), "bot-session-token");
  EXPECT_TRUE(completions_.seen.empty());
  EXPECT_EQ(fake_.Connections(), 0);
}

// The return value and the token answer different questions. A status of FAIL returns false but
// still clears the token, and so does a reply that is no object. A missing or null status, an
// error reply or a server error also returns false, yet keeps the token.
TEST_F(Session, LogoutEndsTheSessionOnlyWhenTheReplyWasRead) {
  const struct {
    const char* name;
    std::optional<Reply> reply;  // none: as the identity service answers
    bool result;
    const char* token_after;
  } cases[] = {
      {"success", std::nullopt, true, ""},
      {"identity failure", Reply::Error("NO_SESSION"), false, "bot-session-token"},
      {"status other than success", Reply::Result({{"status", "FAIL"}}), false, ""},
      {"status padded", Reply::Result({{"status", " SUCCESS "}}), true, ""},
      {"status missing", Reply::Result({{"product", "bot-app-key"}}), false, "bot-session-token"},
      {"status null", Reply::Result({{"status", nullptr}}), false, "bot-session-token"},
      {"reply not an object", Reply::Result(json::array({1, 2})), false, ""},
      {"server error",
       Reply::Raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"), false,
       "bot-session-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty handler removes the one from the case before and brings back the fake's own logout
    // answer.
    fake_.On("logout", c.reply ? FakeExchange::Handler([&](const Call&) { return *c.reply; })
                               : FakeExchange::Handler());
    // Set anew for each case, because some of them clear it and a logout without a token would
    // send nothing.
    SetSessionToken("bot-session-token");
    completions_.seen.clear();
    EXPECT_EQ(DoLogout(completions_.Event()), c.result);
    EXPECT_EQ(SessionToken(), c.token_after);
    EXPECT_EQ(completions_.seen.size(), 1u);
  }
  // Looks at the requests of all cases together, since the reply must not influence what is sent.
  // With an empty body there is no content type, but a length of 0 is still stated.
  for (const Call& logout : fake_.Calls()) {
    EXPECT_EQ(logout.RequestLine(), "POST /api/logout HTTP/1.1");
    EXPECT_EQ(logout.Header("x-authentication"), "bot-session-token");
    EXPECT_EQ(logout.Header("x-application"), "bot-app-key");
    EXPECT_EQ(logout.Header("accept"), "application/json");
    EXPECT_EQ(logout.Header("connection"), "close");
    EXPECT_EQ(logout.Header("content-type"), "");
    EXPECT_EQ(logout.Header("content-length"), "0");
    EXPECT_EQ(logout.body, "");
  }
}

// The delay has to stay above kLogoutTimeout: with a bound of 25 seconds or more the reply would
// arrive in time and the logout would succeed. Raising one means raising the other.
TEST_F(Session, ALogoutThatIsNeverAnsweredIsGivenUpWithinItsBound) {
  // Far longer than the logout may take, far shorter than the exchange's time-out of 90 s.
  fake_.SetReplyDelay("logout", std::chrono::seconds(25));
  SetSessionToken("bot-session-token");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DoLogout(completions_.Event()));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bound and a generous margin for a slow machine.
  EXPECT_LT(took, std::chrono::duration<double>(kLogoutTimeout).count() + 10.0);
  // A single call shows that the logout was not sent a second time after it timed out.
  EXPECT_EQ(fake_.Calls().size(), 1u);
  // Not answered: the session may still be open at the exchange.
  EXPECT_EQ(SessionToken(), "bot-session-token");
  ASSERT_EQ(completions_.seen.size(), 1u);
  EXPECT_EQ(completions_.Last().level, elNetwork) << completions_.Last().message;
}

TEST_F(Session, KeepAliveRunsOnAWorkerWhateverAsyncIOSays) {
  AsyncIO.store(false);
  SetSessionToken("bot-session-token");
  // Must come before the keep-alive starts, or the reply could be back before the check that
  // nothing has completed.
  fake_.HoldReplies();
  DoKeepAlive(completions_.Event());
  ASSERT_TRUE(fake_.WaitForCalls(1));
  // The reply is held, so only a run on another thread can have returned by now.
  EXPECT_TRUE(completions_.seen.empty());
  fake_.ReleaseReplies();
  // The completion is queued for the main thread, so waiting here also has to serve that queue.
  ASSERT_TRUE(completions_.WaitFor(1));
  EXPECT_TRUE(completions_.Last().on_main_thread);
  EXPECT_EQ(completions_.Last().level, elNone);
  EXPECT_EQ(
      completions_.Last().json,
      R"({"token":"bot-session-token","product":"bot-app-key","status":"SUCCESS","error":""})");
  const Call keep_alive = fake_.Calls().at(0);
  EXPECT_EQ(keep_alive.RequestLine(), "POST /api/keepAlive HTTP/1.1");
  EXPECT_EQ(keep_alive.Header("x-authentication"), "bot-session-token");
  EXPECT_EQ(keep_alive.Header("connection"), "close");
  EXPECT_EQ(keep_alive.Header("content-length"), "0");
  // Lets the worker's run finish before the fixture and its fake exchange are destroyed; 30
  // seconds limits the wait if it does not.
  EXPECT_TRUE(MainThreadQueue::Instance().ServeUntil([] { return THTTPIO::RunningCount() == 0; },
                                                     std::chrono::seconds(30)));
}

// The fake exchange does not know this token and answers NO_SESSION. A keep-alive only reports
// that and leaves the decision about the session to its caller, so the token stays.
TEST_F(Session, FailedKeepAliveKeepsTheToken) {
  SetSessionToken("expired-token");
  DoKeepAlive(completions_.Event());
  ASSERT_TRUE(completions_.WaitFor(1));
  EXPECT_EQ(completions_.Last().message, "Application: NO_SESSION");
  EXPECT_EQ(SessionToken(), "expired-token");
}

TEST_F(Session, SecretsStayOutOfLogsAndErrors) {
  const std::string password = "s3cret pass&word";
  fake_.SetCredentials("bot-user", password);
  fake_.SetToken("tok-0123456789");
  fake_.On("SportsAPING/v1.0/listEventTypes",
           [](const Call&) { return Reply::Result(json::array()); });
  testing::LogCapture log;
  HTTPDumpLevel.store(0);

  // The wrong password contains the right one, so the search below also covers the log and error
  // of the failed login.
  EXPECT_FALSE(DoLogin("bot-user", "wrong " + password, completions_.Event()));
  ASSERT_TRUE(DoLogin("bot-user", password, completions_.Event()));
  THTTPConnRec request;
  SetupRequest(request, EndpointURL[bfatBetting][bfltUK][bfrtRPC]);
  request.Body = R"({"jsonrpc":"2.0","method":"SportsAPING/v1.0/listEventTypes","id":1})";
  TBFio io(nullptr);
  io.OnDone = completions_.Event();
  EXPECT_TRUE(io.Execute(request)) << io.ErrorMessage;
  // Begins with the valid token, so one search string finds a leak of either. The exchange rejects
  // it, which brings the error path of an ordinary request into the test.
  SetSessionToken("tok-0123456789-stale");
  // SetupRequest only appends, so without this the old X-Authentication header would be sent along
  // with the stale one.
  request.Headers.clear();
  SetupRequest(request, EndpointURL[bfatBetting][bfltUK][bfrtRPC]);
  request.Body = R"({"jsonrpc":"2.0","method":"SportsAPING/v1.0/listEventTypes","id":1})";
  EXPECT_FALSE(io.Execute(request));
  // Brings back the token the exchange knows, so that the keep-alive and the logout after it run
  // in a valid session.
  SetSessionToken("tok-0123456789");
  DoKeepAlive(completions_.Event());
  // Five completions by now: two logins, two requests run through io, and the keep-alive, the only
  // one that has to be waited for.
  ASSERT_TRUE(completions_.WaitFor(5));
  EXPECT_TRUE(DoLogout(completions_.Event()));

  // Proves that the log did capture every kind of request; the searches for secrets would pass on
  // an empty log as well.
  EXPECT_NE(log.text.find("Send: POST /api/login"), std::string::npos);
  EXPECT_NE(log.text.find("Send: POST /api/keepAlive"), std::string::npos);
  EXPECT_NE(log.text.find("Send: POST /api/logout"), std::string::npos);
  EXPECT_NE(log.text.find("Send: POST /exchange/betting/json-rpc/v1"), std::string::npos);
  std::string errors;
  for (const auto& seen : completions_.seen) errors += seen.message + "\n";
  // The password is searched for as typed, as form-encoded, and by its first word alone, which
  // catches a partly masked copy.
  for (const std::string& secret : {password, FormEncode(password), std::string("s3cret"),
                                    std::string("tok-0123456789"), std::string("bot-app-key")}) {
    // The text after the check is built only when the check fails, so substr is not reached with
    // npos. It shows 120 characters, starting up to 60 before the match.
    const std::size_t at = log.text.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " in: " << log.text.substr(at < 60 ? 0 : at - 60, 120);
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace varnel
