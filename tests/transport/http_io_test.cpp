/*
 * Runs THTTPIO against loopback servers living in the same process and checks what both ends saw.
 * A test scripts the server side in a handler, executes one or more requests, then compares the
 * response, the error line, the state of the socket and the server's counts of connections and
 * handshakes. Promises carry requests and signals between handler and test body, because the
 * handler works while Execute blocks the test thread. Asynchronous runs deliver their completion
 * through the main thread queue, so those tests must serve that queue while they wait. The log
 * hook and the dump level are process-wide and are put back after each test.
 */
#include "transport/http_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/global_settings.h"
#include "common/log.h"
#include "common/main_thread.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "support/test_requests.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerConnection;
using namespace std::chrono_literals;

// The two-byte body matches Content-Length, so a client knows where the response ends and can keep
// the connection for another request.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Builds a fresh record for each call, so a test can change fields before Execute without touching
// another request.
THTTPConnRec Request(const std::string& url, const std::string& method = "GET") {
  return testing::KeptAliveRequest(url, method);
}

// Counts completions and where they ran; optionally throws from the completion.
struct Completion {
  // Raised after the plain fields are filled in, so whoever sees the new count through this atomic
  // also sees their values.
  std::atomic<int> calls{0};
  bool on_main_thread = false;
  bool throws = false;
  THTTPIOErrorLevel level = elNone;
  std::string message;
  std::string body;
  // Copies what the test needs, because a standalone exchange may be gone by the time the test
  // looks at the result.
  void Done(THTTPIO& io) {
    on_main_thread = MainThreadQueue::Instance().IsMainThread();
    level = io.ErrorLevel;
    message = io.ErrorMessage;
    body = io.ResponseBody;
    calls.fetch_add(1);
    // Wakes the queue so that a waiting ServeUntil checks the count again.
    MainThreadQueue::Instance().Wake();
    // Throws last: the call is already recorded, so a test can check both the exception and the
    // count.
    if (throws) throw std::runtime_error("completion failed");
  }
  // The event holds a pointer to this object, which therefore has to outlive the run it is given
  // to.
  THTTPIOEvent Event() { return BindIOEvent<&Completion::Done>(this); }
  // Serves the main thread queue while waiting. A plain blocking wait on this thread would keep
  // the queued completion from ever running.
  bool WaitFor(int count) {
    return MainThreadQueue::Instance().ServeUntil([&] { return calls.load() >= count; }, 30s);
  }
};

// Collects what the log hook receives.
struct LogCapture {
  std::string text;
  // The hook is a plain function with an object pointer beside it, so the capture comes back as
  // void* and is cast here.
  static void Line(void* object, std::string_view line) {
    static_cast<LogCapture*>(object)->text += line;
  }
};

class HTTPExchange : public ::testing::Test {
 protected:
  // Once per suite and before any exchange, so that certificates issued by the test authority pass
  // verification in the TLS tests.
  static void SetUpTestSuite() { testing::TrustTestCA(); }
  // Declares the thread that runs the test body to be the main thread; completions check
  // themselves against it.
  void SetUp() override { MainThreadQueue::Instance().SetMainThread(); }
  void TearDown() override {
    // A hook left in place would still point at a LogCapture local to the finished test.
    SetLogProc({});
    HTTPDumpLevel.store(0);
  }
};

// Compares the whole head, so the order of the lines counts as well as their content. The method
// is given as "post" and must go out in capitals.
TEST_F(HTTPExchange, SendsExactlyTheHeadAndTheBody) {
  std::promise<ReceivedRequest> received;
  LoopbackServer server([&](ServerConnection& connection) {
    auto request = connection.ReadRequest();
    connection.Send(kOk);
    // Hands the request to the test thread. Execute may already have returned by now, since the
    // answer was sent one line earlier.
    received.set_value(*request);
    connection.WaitForPeerClose(20s);
  });
  THTTPConnRec request = Request("http://127.0.0.1:" + server.PortText() + "/rpc?x=1", "post");
  request.KeepAlive = 360;
  request.ContentType = "application/json";
  request.Headers = "Accept: application/json\r\nX-Application: key\r\n";
  // Eight bytes, which is where the expected Content-Length of 8 comes from.
  request.Body = R"({"id":1})";
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(request));
  // Blocks until the handler has stored the request, so the comparison cannot run ahead of it.
  const ReceivedRequest got = received.get_future().get();
  EXPECT_EQ(got.head, "POST /rpc?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + server.PortText() +
                          "\r\nAccept: application/json\r\nX-Application: key\r\n"
                          "Connection: keep-alive\r\nKeep-Alive: 360\r\nContent-Length: 8\r\n"
                          "Content-Type: application/json\r\n\r\n");
  EXPECT_EQ(got.body, R"({"id":1})");
  EXPECT_EQ(io.ResponseBody, "ok");
}

// Both counts must stay at one: a second connection, or a new handshake on the old one, would mean
// that the kept-alive socket was not reused.
TEST_F(HTTPExchange, TwoRequestsShareOneConnectionAndOneHandshake) {
  const auto& ca = testing::TestCA::Instance();
  LoopbackServer server(LoopbackServer::Answer(kOk), ca.localhost.cert, ca.localhost.key);
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(Request(server.Url("/a")))) << io.ErrorMessage;
  ASSERT_TRUE(io.Execute(Request(server.Url("/b")))) << io.ErrorMessage;
  EXPECT_EQ(io.ResponseBody, "ok");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Handshakes(), 1);
}

TEST_F(HTTPExchange, CertificateThatFailsVerificationIsANetworkError) {
  const auto& ca = testing::TestCA::Instance();
  // Three separate reasons to fail: an issuer that is not trusted, a certificate for another host
  // and one past its validity. All have to end in the same class of error.
  for (const testing::CertAndKey* cert : {&ca.untrusted, &ca.wrong_host, &ca.expired}) {
    LoopbackServer server(LoopbackServer::Answer(kOk), cert->cert, cert->key);
    THTTPIO io(nullptr);
    EXPECT_FALSE(io.Execute(Request(server.Url("/"))));
    EXPECT_EQ(io.ErrorLevel, elNetwork);
    // rfind with position 0 tests for a prefix. The text after it may differ with the reason, so
    // it is left open.
    EXPECT_EQ(io.ErrorMessage.rfind("Socket: 71,TLS: certificate verify failed", 0), 0u)
        << io.ErrorMessage;
    EXPECT_FALSE(io.Socket.IsOpen());
    // The client breaks off during the handshake, so the server never counts one as completed and
    // no request can have been sent.
    EXPECT_EQ(server.Handshakes(), 0);
  }
}

// The second Execute finds a kept connection that is already dead. It has to connect again and
// succeed without showing the caller an error.
TEST_F(HTTPExchange, ConnectionTheServerClosedWhileIdleIsMadeAgain) {
  std::promise<void> closed;
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Send(kOk);
    // Drops just the first connection. The second, made for "/b", is answered and held open.
    if (server.Connections() == 1) {
      connection.Close();
      closed.set_value();
      return;
    }
    connection.WaitForPeerClose(20s);
  });
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(Request(server.Url("/a"))));
  // Waits for the close before sending again; otherwise the second request could race with it and
  // the test would not reliably meet an idle closed connection.
  closed.get_future().wait();
  ASSERT_TRUE(io.Execute(Request(server.Url("/b")))) << io.ErrorMessage;
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HTTPExchange, LeftoverBytesAreNeverReadAsTheNextResponse) {
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    // The first response ends after "ok", and a complete second one follows it unasked. If the
    // connection were reused, "/b" would be answered with "stale".
    connection.Send(kOk + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    while (connection.ReadRequest()) connection.Send(kOk);
  });
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(Request(server.Url("/a"))));
  ASSERT_TRUE(io.Execute(Request(server.Url("/b"))));
  EXPECT_EQ(io.ResponseBody, "ok");
  // The surplus bytes make the connection unusable, so the second request needs a new one.
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HTTPExchange, LateResponseAfterATimeOutIsNeverTakenForTheNextOne) {
  std::promise<void> first_failed;
  // Shared, so that the handler can wait through its captured reference without consuming the
  // future.
  std::shared_future<void> first_done = first_failed.get_future().share();
  LoopbackServer server([&](ServerConnection& connection) {
    auto request = connection.ReadRequest();
    if (!request) return;
    if (request->RequestLine().find("/slow") != std::string::npos) {
      // Holds the answer back until the client has given up, which makes the response late by
      // order of events and not by a guessed delay.
      first_done.wait();
      connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
      connection.WaitForPeerClose(20s);
      return;
    }
    connection.Send(kOk);
    connection.WaitForPeerClose(20s);
  });
  THTTPIO io(nullptr);
  io.Timeout = 200;
  EXPECT_FALSE(io.Execute(Request(server.Url("/slow"))));
  EXPECT_EQ(io.ErrorMessage, "Socket: 110,Connection timed out");
  // Closing the socket is what separates the two exchanges: bytes sent later on the old connection
  // can no longer reach this client.
  EXPECT_FALSE(io.Socket.IsOpen());
  first_failed.set_value();
  // Generous, so that a slow machine cannot turn the second request into another time-out.
  io.Timeout = 20000;
  ASSERT_TRUE(io.Execute(Request(server.Url("/fast")))) << io.ErrorMessage;
  EXPECT_EQ(io.ResponseBody, "ok");
  EXPECT_EQ(server.Connections(), 2);
}

// Sends `unit` `count` times, `pace` apart; stops early, and says so, when the client goes.
bool Trickle(ServerConnection& connection, const std::string& unit, int count,
             std::chrono::milliseconds pace) {
  for (int i = 0; i < count; ++i) {
    // WaitForPeerClose serves as the pause too: it waits up to `pace` and returns early with true
    // if the client closes.
    if (!connection.Send(unit) || connection.WaitForPeerClose(pace)) return false;
  }
  return true;
}

// A server that keeps every single wait short but never finishes must not hold the exchange for
// longer than its time-out: the time-out bounds the whole request.
struct TrickleCase {
  const char* name;
  // Chooses between a plain server and one with the localhost certificate.
  bool tls;
  const char* head;  // sent at once after the request
  const char* unit;  // then sent again and again, 300 ms apart, for half a minute
};

// Joins the shared set-up of HTTPExchange with a parameter, so the trickle cases also get the
// trusted test authority and the clean-up.
class TricklingServer : public HTTPExchange, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(TricklingServer, FailsTheRequestOnceItsTimeOutHasPassed) {
  const TrickleCase& c = GetParam();
  const auto& ca = testing::TestCA::Instance();
  // Kept in a named variable because either of the two server constructors below may take it.
  const LoopbackServer::Handler handler = [&](ServerConnection& connection) {
    if (!connection.ReadRequest() || !connection.Send(c.head)) return;
    Trickle(connection, c.unit, 100, 300ms);
  };
  auto server = c.tls
                    ? std::make_unique<LoopbackServer>(handler, ca.localhost.cert, ca.localhost.key)
                    : std::make_unique<LoopbackServer>(handler);
  THTTPIO io(nullptr);
  // Five times the 300 ms between units. Every single wait therefore succeeds, and a time-out that
  // started afresh with each read would never fire.
  io.Timeout = 1500;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(io.Execute(Request(server->Url("/"))));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(io.ErrorMessage, "Socket: 110,Connection timed out");
  EXPECT_FALSE(io.Socket.IsOpen());
  // Never before the time-out; and long before the trickle's end, however busy the machine.
  EXPECT_GE(took, 1500ms);
  // Far above 1.5 s to allow for a loaded machine, yet well below the 30 s that 100 units at 300
  // ms take.
  EXPECT_LT(took, 12s);
}

// The cases stall the reader at different stages: within a header line, in a body of known length,
// between chunks, in a body that ends with the connection, and under TLS. The sized bodies cannot
// finish by themselves, as 100 units of one byte fall short of 1000.
INSTANTIATE_TEST_SUITE_P(
    Servers, TricklingServer,
    ::testing::Values(
        TrickleCase{"header_line", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Slow: ", "a"},
        TrickleCase{"sized_body", false, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x"},
        TrickleCase{"chunked_body", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "1\r\nx\r\n"},
        TrickleCase{"body_to_close", false, "HTTP/1.1 200 OK\r\n\r\n", "x"},
        TrickleCase{"sized_body_over_tls", true, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                    "x"}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

TEST_F(HTTPExchange, SlowResponsesInTimeSucceedEachWithATimeOutOfItsOwn) {
  // Each response takes about half the time-out, all three together longer than it: every request
  // on the kept-alive connection has the whole time-out again.
  LoopbackServer server([](ServerConnection& connection) {
    while (connection.ReadRequest()) {
      // The fifth byte leaves after four pauses of 200 ms, so one response needs about 0.8 s of
      // the 2 s allowed, and three need about 2.4 s.
      if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") ||
          !Trickle(connection, "x", 5, 200ms)) {
        return;
      }
    }
  });
  THTTPIO io(nullptr);
  io.Timeout = 2000;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(io.Execute(Request(server.Url("/")))) << io.ErrorMessage;
    EXPECT_EQ(io.ResponseBody, "xxxxx");
  }
  // Proves that the three requests shared a connection; with a new one each time, a time-out
  // carried over from request to request would go unnoticed.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HTTPExchange, ConnectionRefusedStaysTheErrorOfTheRun) {
  std::string port;
  {
    // Lives just long enough to obtain a port number. Once the block ends nothing listens there,
    // so connecting is refused.
    LoopbackServer gone(LoopbackServer::Answer(kOk));
    port = gone.PortText();
  }
  THTTPIO io(nullptr);
  EXPECT_FALSE(io.Execute(Request("http://127.0.0.1:" + port + "/")));
  EXPECT_EQ(io.ErrorLevel, elNetwork);
  EXPECT_EQ(io.ErrorMessage, "Socket: 111,Connection refused");
  // A later error must not hide the network error that caused it: a body that is not JSON is
  // merely a consequence of the failed connection.
  io.SetError(elApplication, "not JSON");
  EXPECT_EQ(io.ErrorMessage, "Socket: 111,Connection refused");
}

// The counterpart of the refused connection: after an HTTP error status, an application error says
// more and takes its place.
TEST_F(HTTPExchange, LaterErrorReplacesAnHTTPError) {
  LoopbackServer server(
      LoopbackServer::Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  THTTPIO io(nullptr);
  EXPECT_FALSE(io.Execute(Request(server.Url("/"))));
  EXPECT_EQ(io.ErrorMessage, "HTTP: Not Found");
  // The spaces and the line break around the text must be trimmed before the prefix is put in
  // front.
  io.SetError(elApplication, "  no session \r\n");
  EXPECT_EQ(io.ErrorLevel, elApplication);
  EXPECT_EQ(io.ErrorMessage, "Application: no session");
  io.Reset();
  EXPECT_EQ(io.ErrorLevel, elNone);
  EXPECT_EQ(io.ErrorMessage, "");
  EXPECT_EQ(io.ResponseBody, "");
  // Reset clears the error and the body but leaves the status code of the last response readable.
  EXPECT_EQ(io.ResultCode, 404);
}

TEST_F(HTTPExchange, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  THTTPConnRec request = Request(server.Url("/"), "POST");
  // The bare line feed inside the value would start a header line of its own on the wire, so the
  // whole request has to be refused.
  request.Headers = "X-Authentication: token\nX-Evil: 1\r\n";
  THTTPIO io(nullptr);
  EXPECT_FALSE(io.Execute(request));
  EXPECT_EQ(io.ErrorLevel, elSystem);
  EXPECT_EQ(io.ErrorMessage.rfind("System: Request refused", 0), 0u) << io.ErrorMessage;
  // The refusal comes before connecting, not merely before sending.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HTTPExchange, RequestWithoutAHostIsRefusedBeforeAnythingIsSent) {
  // A host of blanks counts as no host, just like an empty one.
  for (const char* host : {"", " ", "\t"}) {
    THTTPConnRec request = Request("http://127.0.0.1:1/");
    request.Host = host;
    THTTPIO io(nullptr);
    EXPECT_FALSE(io.Execute(request));
    EXPECT_EQ(io.ErrorLevel, elSystem);
    EXPECT_EQ(io.ErrorMessage, "System: Request refused: no host");
    EXPECT_FALSE(io.Socket.IsOpen());
  }
}

// A status read that fails at the socket ends the exchange: the header read must not wait for the
// same silent or closed server again. Each wait that fails reports one socket error.
struct SilentCase {
  const char* name;
  bool closes;  // else the server holds the connection and says nothing
  const char* message;
};

// One fixture for both ways of getting no answer, silence and a close, because each must end the
// exchange at the same point.
class ServerWithoutAnswer : public HTTPExchange,
                            public ::testing::WithParamInterface<SilentCase> {};

TEST_P(ServerWithoutAnswer, EndsTheExchangeAtTheFirstFailedRead) {
  const SilentCase& c = GetParam();
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    // Both branches must have type void for the conditional to compile, hence the cast on the
    // result of the wait.
    c.closes ? connection.Close() : static_cast<void>(connection.WaitForPeerClose(30s));
  });
  LogCapture capture;
  SetLogProc({&LogCapture::Line, &capture});
  THTTPIO io(nullptr);
  io.Timeout = 300;
  EXPECT_FALSE(io.Execute(Request(server.Url("/"))));
  // Takes the hook out before the captured text is examined, so the count below covers the
  // exchange alone.
  SetLogProc({});
  EXPECT_EQ(io.ErrorMessage, c.message);
  EXPECT_FALSE(io.Socket.IsOpen());
  std::size_t errors = 0;
  // Counts occurrences: each hit is stored in `at`, and the loop goes on one character after it. A
  // second failed wait would show up as a second HR_Error.
  for (std::size_t at = 0; (at = capture.text.find("HR_Error", at)) != std::string::npos; ++at) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << capture.text;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerWithoutAnswer,
    ::testing::Values(SilentCase{"silent", false, "Socket: 110,Connection timed out"},
                      SilentCase{"closes", true, "Socket: 104,Connection reset by peer"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// The local address defaults to an IPv4 wildcard, and that default must not prevent a connection
// to an IPv6 host.
TEST_F(HTTPExchange, ConnectsToAnIPv6Host) {
  LoopbackServer server(LoopbackServer::Answer(kOk), LoopbackServer::Family::kIpv6);
  THTTPIO io(nullptr);
  EXPECT_EQ(io.LocalAddress, "0.0.0.0");
  ASSERT_TRUE(io.Execute(Request(server.Url("/")))) << io.ErrorMessage;
  // The parsed host is kept without the brackets that an IPv6 address has in a URL.
  EXPECT_EQ(io.Request.Host, "::1");
  EXPECT_EQ(io.ResponseBody, "ok");
}

// Secrets travel in two header lines and in a form body. The dump has to show that the request
// took place while leaving out all three values.
TEST_F(HTTPExchange, TrafficDumpNeverCarriesSecrets) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  LogCapture capture;
  SetLogProc({&LogCapture::Line, &capture});
  THTTPConnRec request = Request(server.Url("/api/login"), "POST");
  request.Headers = "X-Authentication: session-token\r\nX-Application: app-key\r\n";
  request.Body = "username=bob&password=hunter2";
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(request));
  EXPECT_NE(capture.text.find("HTTP transaction begins."), std::string::npos);
  EXPECT_NE(capture.text.find("Send: POST /api/login"), std::string::npos);
  // The search text must match the log's wording letter for letter, spelling included.
  EXPECT_NE(capture.text.find("Recieve: HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(capture.text.find("session-token"), std::string::npos);
  EXPECT_EQ(capture.text.find("app-key"), std::string::npos);
  EXPECT_EQ(capture.text.find("hunter2"), std::string::npos);
  EXPECT_EQ(io.LogText, "");
}

// A reply that arrives in small reads splits its secrets between them; the dump still hides them,
// and the credentials of an Authorization header too.
TEST_F(HTTPExchange, TrafficDumpHidesSecretsSplitOverReads) {
  // The token and the product carry values found nowhere else in the exchange, so a hit in the
  // dump can come only from this reply.
  const std::string body =
      R"({"token":"reply-session-token","product":"reply-app-key","status":"SUCCESS"})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  LoopbackServer server([&](ServerConnection& connection) {
    // Sends the reply byte by byte, so a filter that looks at one read at a time would never see a
    // whole secret.
    if (connection.ReadRequest()) connection.SendBytewise(reply);
  });
  LogCapture capture;
  SetLogProc({&LogCapture::Line, &capture});
  THTTPConnRec request = Request(server.Url("/api/login"), "POST");
  // User and password make the client send an Authorization header, whose value must appear in the
  // dump as asterisks.
  request.User = "bob";
  request.Password = "header-pw";
  request.Body = "username=bob&password=hunter2";
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(request)) << io.ErrorMessage;
  EXPECT_EQ(io.ResponseBody, body);
  EXPECT_NE(capture.text.find("Authorization: ***"), std::string::npos);
  // Fragments such as "session-t" and "-token" are listed beside the full values, so masking just
  // one part of a split secret fails too.
  for (const char* secret : {"Ym9iOmhlYWRlci1wdw", "hunter2", "reply-session-token",
                             "reply-app-key", "session-t", "-token", "app-k", "-key"}) {
    EXPECT_EQ(capture.text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HTTPExchange, DumpLimitCutsEachBuffer) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  LogCapture capture;
  SetLogProc({&LogCapture::Line, &capture});
  // Limits how much of each buffer is logged; TearDown sets it back to 0 for the following tests.
  HTTPDumpLevel.store(2);
  THTTPConnRec request = Request(server.Url("/"), "POST");
  request.Body = std::string(2000, 'b');
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(request));
  EXPECT_NE(capture.text.find("Send: POST"), std::string::npos);
  // The body is 2000 equal bytes, so even 600 of them in a row would mean that the buffer was not
  // cut.
  EXPECT_EQ(capture.text.find(std::string(600, 'b')), std::string::npos);
}

// With no hook to hand lines to, an exchange must not pile them up in LogText.
TEST_F(HTTPExchange, WithoutLogHookNothingIsCollected) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  THTTPIO io(nullptr);
  ASSERT_TRUE(io.Execute(Request(server.Url("/"))));
  EXPECT_EQ(io.LogText, "");
}

TEST_F(HTTPExchange, SynchronousCompletionRunsBeforeExecuteReturnsAndMayThrow) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  Completion completion;
  THTTPIO io(nullptr);
  io.OnDone = completion.Event();
  ASSERT_TRUE(io.Execute(Request(server.Url("/"))));
  EXPECT_EQ(completion.calls.load(), 1);
  completion.throws = true;
  // Without a worker thread in between, the exception passes straight through Execute to the
  // caller.
  EXPECT_THROW(io.Execute(Request(server.Url("/"))), std::runtime_error);
  EXPECT_EQ(completion.calls.load(), 2);
  // The exchange must be marked as finished even when the completion throws, or it would look busy
  // for good.
  EXPECT_FALSE(io.Active);
}

// The completion destroys the object whose Execute is still on the call stack, so Execute may not
// touch its members after calling it.
TEST_F(HTTPExchange, SynchronousCompletionMayFreeItsOwnExchange) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  struct Owner {
    std::unique_ptr<THTTPIO> io = std::make_unique<THTTPIO>(nullptr);
    std::string body;
    void Done(THTTPIO& finished) {
      // Must come before the reset, because `finished` refers to the very object that the reset
      // destroys.
      body = finished.ResponseBody;
      io.reset();
    }
  } owner;
  owner.io->OnDone = BindIOEvent<&Owner::Done>(&owner);
  // The result has to be settled before the completion runs, since the exchange no longer exists
  // when Execute returns.
  EXPECT_TRUE(owner.io->Execute(Request(server.Url("/"))));
  EXPECT_EQ(owner.body, "ok");
  EXPECT_EQ(owner.io, nullptr);
}

// An exchange that tells when it is freed.
class CountedIO : public THTTPIO {
 public:
  explicit CountedIO(TIOManager* manager, std::atomic<int>* freed)
      : THTTPIO(manager), freed_(freed) {}
  // The counter belongs to the test and must outlive the exchange, which may be deleted on a path
  // the test does not control.
  ~CountedIO() override { freed_->fetch_add(1); }

 private:
  std::atomic<int>* freed_;
};

TEST_F(HTTPExchange, StandaloneAsynchronousRunFreesItselfAfterItsCompletion) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  std::atomic<int> freed{0};
  Completion completion;
  THTTPIO::ExecuteStandaloneAsync(std::make_unique<CountedIO>(nullptr, &freed), completion.Event(),
                                  Request(server.Url("/")));
  ASSERT_TRUE(completion.WaitFor(1));
  EXPECT_TRUE(completion.on_main_thread);
  EXPECT_EQ(completion.body, "ok");
  // Read without any further waiting: by the time WaitFor returns, the finished run must also have
  // released its exchange.
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(THTTPIO::RunningCount(), 0u);
}

// An empty event means nobody would learn of the result, so no run is started. The caller's
// exchange stays as it was, and a standalone one is freed before the call returns.
TEST_F(HTTPExchange, AsynchronousRunWithoutCompletionDoesNothing) {
  THTTPIO io(nullptr);
  io.Request.URL = "untouched";
  io.ExecuteAsync(THTTPIOEvent{}, Request("http://127.0.0.1:1/"));
  EXPECT_EQ(io.Request.URL, "untouched");
  EXPECT_FALSE(io.Active);
  std::atomic<int> freed{0};
  THTTPIO::ExecuteStandaloneAsync(std::make_unique<CountedIO>(nullptr, &freed), THTTPIOEvent{},
                                  Request("http://127.0.0.1:1/"));
  EXPECT_EQ(freed.load(), 1);
}

TEST_F(HTTPExchange, ShutdownGivesUpARunThatHangsWithoutCallingItsCompletion) {
  std::promise<void> received;
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    received.set_value();
    connection.WaitForPeerClose(30s);
  });
  std::atomic<int> freed{0};
  Completion completion;
  THTTPIO::ExecuteStandaloneAsync(std::make_unique<CountedIO>(nullptr, &freed), completion.Event(),
                                  Request(server.Url("/")));
  // Makes sure the run is really waiting for an answer when it is aborted, not still starting up.
  received.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(THTTPIO::AbortRuns(nullptr, 20s));
  // Shorter than both the 20 s granted to AbortRuns and the 30 s the server holds on, so the abort
  // itself must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Giving up a run frees its exchange but does not report to the completion, whose owner may be
  // shutting down as well.
  EXPECT_EQ(completion.calls.load(), 0);
  EXPECT_EQ(freed.load(), 1);
}

TEST_F(HTTPExchange, PlainProxyGetsTheAbsoluteTarget) {
  std::promise<ReceivedRequest> received;
  LoopbackServer proxy([&](ServerConnection& connection) {
    auto request = connection.ReadRequest();
    connection.Send(kOk);
    received.set_value(*request);
    connection.WaitForPeerClose(20s);
  });
  THTTPIO io(nullptr);
  io.Proxy = {"127.0.0.1", proxy.PortText(), "", ""};
  // Names under .invalid never resolve, so success shows that the client connected to the proxy
  // and left the host name to it.
  ASSERT_TRUE(io.Execute(Request("http://example.invalid/x?q=1"))) << io.ErrorMessage;
  EXPECT_TRUE(io.UseProxy);
  // The target names port 80 explicitly, while the Host line omits it as the default for http.
  EXPECT_EQ(received.get_future().get().head,
            "GET http://example.invalid:80/x?q=1 HTTP/1.1\r\nHost: example.invalid\r\n"
            "Proxy-Connection: keep-alive\r\nKeep-Alive: 60\r\n\r\n");
}

TEST_F(HTTPExchange, HttpsGoesThroughAProxyTunnel) {
  const auto& ca = testing::TestCA::Instance();
  std::promise<std::string> connect_line;
  LoopbackServer proxy([&](ServerConnection& connection) {
    auto request = connection.ReadRequest();
    if (!request) return;
    connect_line.set_value(request->RequestLine());
    connection.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    // TLS starts inside the tunnel, on the connection that carried CONNECT. The certificate must
    // match localhost, the target host, and not the proxy's address.
    if (!connection.AcceptTls(ca.localhost.cert, ca.localhost.key)) return;
    while (connection.ReadRequest()) connection.Send(kOk);
  });
  THTTPIO io(nullptr);
  io.Proxy = {"127.0.0.1", proxy.PortText(), "", ""};
  ASSERT_TRUE(io.Execute(Request("https://localhost:8443/x"))) << io.ErrorMessage;
  EXPECT_TRUE(io.UseTunnel);
  // CONNECT names host and port without a scheme or path; "/x" travels later, inside the tunnel.
  EXPECT_EQ(connect_line.get_future().get(), "CONNECT localhost:8443 HTTP/1.1");
  EXPECT_EQ(io.ResponseBody, "ok");
}

TEST_F(HTTPExchange, RefusedTunnelIsANetworkError) {
  // In the second case the escape byte, 0xff and 0x7f each become "?", while the printable "[2J"
  // stays. The cleaned start has 22 characters, and with 95 of the 200 x's and three dots the
  // status line comes to 120.
  const struct Case {
    std::string status;
    std::string message;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required",
       "Socket: 111,Proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication Required"},
      // The proxy's status line reaches the error line cleaned and cut short.
      {"HTTP/1.1 403 No\x1b[2J\xff\x7f " + std::string(200, 'x'),
       "Socket: 111,Proxy refused the tunnel: HTTP/1.1 403 No?[2J?? " + std::string(95, 'x') +
           "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer proxy(LoopbackServer::Answer(c.status + "\r\n\r\n"));
    THTTPIO io(nullptr);
    io.Proxy = {"127.0.0.1", proxy.PortText(), "", ""};
    EXPECT_FALSE(io.Execute(Request("https://localhost:8443/x")));
    EXPECT_EQ(io.ErrorMessage, c.message);
    EXPECT_FALSE(io.Socket.IsOpen());
  }
}

}  // namespace
}  // namespace varnel
