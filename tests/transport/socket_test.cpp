/*
 * Tests TSocket over real loopback connections: line reading, time-outs and deadlines, closes,
 * aborts and TLS handshakes. Each LoopbackServer gets a handler that plays the peer, mostly
 * sending fixed bytes and then holding the connection open until the client closes, so that no
 * early close disturbs the reads. A failed call leaves its number in LastError, which the tests
 * check next to the result because an empty string can also be a valid line. StatusLog gathers the
 * reported errors, which shows whether a failure was announced once, or kept quiet. Where order
 * matters between the two sides, promises hold the server back.
 */
#include "transport/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_ca.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;
using namespace std::chrono_literals;

// Milliseconds, and long on purpose: a step that works ends far sooner, so this runs out only when
// something hangs.
constexpr int kWait = 20000;

// Collects what the socket reports through its status hook.
struct StatusLog {
  std::vector<std::string> errors;
  // The hook points back at this log, so the log must stay where it is once attached. Reasons
  // other than HR_Error are dropped, which lets a test count failures alone.
  void Attach(TSocket& socket) {
    socket.SetStatusHook([this](THRReason reason, const std::string& value) {
      if (reason == HR_Error) errors.push_back(value);
    });
  }
};

// A port on which nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname reads it
  // back. As listen is never called, a connection to it is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The parameter is how the server sends: true for one byte at a time, false for all at once.
class SocketLines : public ::testing::TestWithParam<bool> {};

TEST_P(SocketLines, EndWithCrLfOrABareCrOrABareLf) {
  const bool bytewise = GetParam();
  // A bare LF ends its line alone: a CR after it is the next line's, or the first byte of a body,
  // however the bytes were split into packets.
  const std::string data = "a\rb\nc\r\nd\n\re\r\n\r\nf\n\rbody";
  LoopbackServer server([&](ServerConnection& connection) {
    bytewise ? connection.SendBytewise(data) : connection.Send(data);
    connection.WaitForPeerClose(20s);
  });
  TSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "0.0.0.0", kWait));
  // The first empty line is the bare CR between "d\n" and "e"; the second is the CR LF after e's
  // own ending. After "f\n" five bytes are left, the CR and "body".
  for (const char* expected : {"a", "b", "c", "d", "", "e", "", "f"}) {
    EXPECT_EQ(socket.RecvString(kWait), expected);
    // Needed beside the text, since a failed read returns an empty string too.
    ASSERT_EQ(socket.LastError(), 0);
  }
  std::string body;
  ASSERT_TRUE(socket.RecvBufferStr(body, 5, kWait));
  EXPECT_EQ(body, "\rbody");
}

TEST_P(SocketLines, LongerThanTheLimitFailWith90) {
  const bool bytewise = GetParam();
  // The limit counts the line without its ending; a line cut off by the limit is never returned.
  const std::string data = "12345678\r\n123456789\r\n";
  LoopbackServer server([&](ServerConnection& connection) {
    bytewise ? connection.SendBytewise(data) : connection.Send(data);
    connection.WaitForPeerClose(20s);
  });
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  // Eight bytes fit a limit of 8 because the CR LF is not counted; the next line has nine and
  // fails.
  EXPECT_EQ(socket.RecvString(kWait, 8), "12345678");
  EXPECT_EQ(socket.LastError(), 0);
  EXPECT_EQ(socket.RecvString(kWait, 8), "");
  EXPECT_EQ(socket.LastError(), 90);
  // One failed read gives one report, in the form number, comma, text.
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], "90,Line longer than 8 bytes");
}

INSTANTIATE_TEST_SUITE_P(WholeAndBytewise, SocketLines, ::testing::Bool());

TEST(Socket, LineBytesCountEveryEndingOnce) {
  // The LF of a CR LF split across reads is counted with the line read after it; a CR after a
  // bare LF is no part of that LF's line.
  std::promise<void> first_read;
  std::shared_future<void> go_on = first_read.get_future().share();
  LoopbackServer server([&](ServerConnection& connection) {
    connection.Send("ab\r");
    // Holding back the LF until the first line has been read makes sure that the CR LF is split
    // across two reads.
    go_on.wait();
    connection.Send("\ncd\n\r\n");
    connection.WaitForPeerClose(20s);
  });
  TSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  EXPECT_EQ(socket.RecvString(kWait), "ab");
  // The counts are 3 for "ab\r", 4 for the late LF with "cd\n", and 2 for the last CR LF: nine in
  // all, exactly the bytes sent.
  EXPECT_EQ(socket.LastLineBytes(), 3u);
  first_read.set_value();
  EXPECT_EQ(socket.RecvString(kWait), "cd");
  EXPECT_EQ(socket.LastLineBytes(), 4u);
  EXPECT_EQ(socket.RecvString(kWait), "");
  EXPECT_EQ(socket.LastLineBytes(), 2u);
  EXPECT_EQ(socket.LastError(), 0);
}

TEST(Socket, ConnectionRefusedIsReportedWithNumberAndText) {
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  EXPECT_FALSE(socket.Connect("127.0.0.1", std::to_string(ClosedPort()), "", kWait));
  // 111 is ECONNREFUSED on Linux; the tests compare with the plain numbers that users of the
  // socket see.
  EXPECT_EQ(socket.LastError(), 111);
  EXPECT_EQ(socket.LastErrorDesc(), "Connection refused");
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], "111,Connection refused");
  EXPECT_FALSE(socket.IsOpen());
}

class SocketPort : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketPort, ThatIsNotAPortNumberIsRefusedAsSuch) {
  TSocket socket;
  EXPECT_FALSE(socket.Connect("127.0.0.1", GetParam(), "", kWait));
  EXPECT_EQ(socket.LastError(), EINVAL);
  // The message repeats the text as it was given, so "80a" yields "Invalid port: 80a" and is not
  // cut down to 80.
  EXPECT_EQ(socket.LastErrorDesc(), std::string("Invalid port: ") + GetParam());
  EXPECT_FALSE(socket.IsOpen());
}

// "99999" would otherwise reach port 34463, and "" port 0.
INSTANTIATE_TEST_SUITE_P(NotPorts, SocketPort,
                         ::testing::Values("http-alt", "99999", "65536", "", "0", "-1", "80a",
                                           "+80", "000080000"));

TEST(Socket, BindsToAChosenLocalAddress) {
  LoopbackServer server([](ServerConnection& connection) { connection.WaitForPeerClose(20s); });
  TSocket socket;
  EXPECT_TRUE(socket.Connect("localhost", server.PortText(), "127.0.0.1", kWait));
  // The server is reachable, so what fails is the local address: it belongs to a range reserved
  // for documentation, which no interface should have.
  EXPECT_FALSE(socket.Connect("127.0.0.1", server.PortText(), "192.0.2.1", kWait));
}

TEST(Socket, ReadTimeOutIs110) {
  LoopbackServer server([](ServerConnection& connection) { connection.WaitForPeerClose(20s); });
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  // The server is silent but stays connected, so the 100 ms can end only in a time-out and not in
  // a close.
  EXPECT_EQ(socket.RecvString(100), "");
  EXPECT_EQ(socket.LastError(), 110);
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], "110,Connection timed out");
}

// The deadline bounds a wait whatever time-out the wait was given, and once it has passed nothing
// more is read or sent, even what has already arrived: a stream that never pauses must end too.
TEST(Socket, DeadlineEndsWaitsAndReadsWhateverTheirTimeOut) {
  LoopbackServer server([](ServerConnection& connection) {
    connection.Send("a\r\n");
    connection.WaitForPeerClose(20s);
  });
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  for (int i = 0; i < 2000 && socket.IsIdleAndClean(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(socket.IsIdleAndClean());  // the line is there to be read
  {
    // A deadline of now has passed by the time of the first read. The guard bounds the socket only
    // within its block.
    const TSocketDeadline passed(socket, std::chrono::steady_clock::now());
    EXPECT_EQ(socket.RecvString(kWait), "");
    EXPECT_EQ(socket.LastError(), 110);
    // Cleared so that the 110 checked after the send is the send's own.
    socket.ResetLastError();
    EXPECT_FALSE(socket.SendString("x", kWait));
    EXPECT_EQ(socket.LastError(), 110);
    socket.ResetLastError();
  }
  // The refused read took nothing from the stream, so the line is still there once the guard is
  // gone.
  EXPECT_EQ(socket.RecvString(kWait), "a");
  EXPECT_EQ(socket.LastError(), 0);
  {
    const auto started = std::chrono::steady_clock::now();
    const TSocketDeadline soon(socket, started + 200ms);
    EXPECT_EQ(socket.RecvString(kWait), "");
    EXPECT_EQ(socket.LastError(), 110);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 200ms);
    // Well below the 20 s of kWait, so it was the deadline that ended the wait and not the read's
    // time-out.
    EXPECT_LT(took, 10s);
  }
  // Two reports come from the passed deadline, the read and the send, and one from the 200 ms
  // deadline.
  EXPECT_EQ(log.errors, (std::vector<std::string>(3, "110,Connection timed out")));
}

// poll() takes whole milliseconds: a time left that is cut down to them wakes it early, and the
// wait ends up to a millisecond before its time. Many short waits make that near certain.
TEST(Socket, SleepsAndTimeOutsNeverEndEarly) {
  LoopbackServer server([](ServerConnection& connection) { connection.WaitForPeerClose(20s); });
  TSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  // Both ways of waiting are measured, the sleep and the read. No upper bound is checked, because
  // a busy machine may wake the thread late.
  for (const int ms : {1, 2, 3, 5, 7, 11, 13, 17, 19, 23}) {
    auto started = std::chrono::steady_clock::now();
    socket.SleepUnlessAborted(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ms)) << ms;
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.RecvString(ms), "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ms)) << ms;
    EXPECT_EQ(socket.LastError(), 110);
    socket.ResetLastError();
  }
}

TEST(Socket, OrderlyCloseEndsAStreamQuietlyWhenAsked) {
  LoopbackServer server([](ServerConnection& connection) {
    connection.Send("abc");
    connection.Close();
  });
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  // The three bytes may come in more than one packet, so they are gathered until an error number
  // ends the loop.
  std::string got;
  while (socket.LastError() == 0) got += socket.RecvPacket(kWait, true);
  EXPECT_EQ(got, "abc");
  // Even a quiet end sets 104, which is what stops the loop; PeerClosedCleanly tells it from a
  // broken connection.
  EXPECT_EQ(socket.LastError(), 104);
  EXPECT_TRUE(socket.PeerClosedCleanly());
  EXPECT_TRUE(log.errors.empty());
  // Where the close is not the end of a stream, it is an error like any other.
  socket.ResetLastError();
  // Reading again meets the same close, but RecvString was not told to expect it, so this time it
  // is reported.
  EXPECT_EQ(socket.RecvString(kWait), "");
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], "104,Connection reset by peer");
}

TEST(Socket, ResetIsNeverAnOrderlyEnd) {
  std::promise<void> sent;
  LoopbackServer server([&](ServerConnection& connection) {
    // Reading the request first keeps the reset from overtaking the client's send, which has to
    // succeed.
    connection.ReadRequest();
    connection.Reset();
  });
  TSocket socket;
  StatusLog log;
  log.Attach(socket);
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  ASSERT_TRUE(socket.SendString("GET / HTTP/1.1\r\n\r\n", kWait));
  while (socket.LastError() == 0) socket.RecvPacket(kWait, true);
  EXPECT_EQ(socket.LastError(), 104);
  // The number is 104 as for an orderly close, so the flag and the report make the difference,
  // although the reads asked for a quiet end.
  EXPECT_FALSE(socket.PeerClosedCleanly());
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST(Socket, IdleTestSeesLeftoverBytesAndThePeersClose) {
  std::promise<void> go_on;
  std::shared_future<void> proceed = go_on.get_future().share();
  std::promise<void> sent_extra;
  LoopbackServer server([&](ServerConnection& connection) {
    connection.Send("line\r\n");
    // The extra byte waits until the socket has been seen idle; otherwise it could arrive before
    // that check.
    proceed.wait();
    connection.Send("x");
    sent_extra.set_value();
    connection.WaitForPeerClose(20s);
  });
  TSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  EXPECT_EQ(socket.RecvString(kWait), "line");
  EXPECT_TRUE(socket.IsIdleAndClean());
  go_on.set_value();
  sent_extra.get_future().wait();
  // The byte is on its way once the server's send has returned; a loaded machine may still take
  // a while to deliver it.
  for (int i = 0; i < 2000 && socket.IsIdleAndClean(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(socket.IsIdleAndClean());
}

TEST(Socket, AbortEndsAWaitAtOnceFromAnotherThread) {
  LoopbackServer server([](ServerConnection& connection) { connection.WaitForPeerClose(20s); });
  TSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
  std::thread aborter([&] {
    // Gives the main thread time to be inside its read when the abort comes.
    std::this_thread::sleep_for(50ms);
    socket.Abort();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.RecvString(60000), "");
  // Joined before the checks, as destroying a thread that is still joinable ends the program.
  aborter.join();
  // 125 sets an abort apart from the 110 of a time-out. The abort also lasts: the send below fails
  // without a new one.
  EXPECT_EQ(socket.LastError(), 125);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_FALSE(socket.SendString("x", kWait));
}

class SocketTls : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, and for the derived suite as well, so the handshakes there
  // fail over the certificate under test and not over an unknown CA, except where that is the
  // case.
  static void SetUpTestSuite() { testing::TrustTestCA(); }

  // Connects to a TLS server that uses `cert` and returns the handshake's outcome.
  static bool Handshake(const testing::CertAndKey& cert, const std::string& name,
                        std::string* error = nullptr) {
    LoopbackServer server([](ServerConnection& connection) { connection.WaitForPeerClose(20s); },
                          cert.cert, cert.key);
    TSocket socket;
    // A failed connection leaves `error` untouched, so a test that expects a refusal must check
    // the text as well as the result.
    if (!socket.Connect("127.0.0.1", server.PortText(), "", kWait)) return false;
    const bool done = socket.StartTls(name, kWait);
    // Filled in after a successful handshake too, in the same number and text form that the status
    // hook reports.
    if (error != nullptr)
      *error = std::to_string(socket.LastError()) + "," + socket.LastErrorDesc();
    return done;
  }
};

TEST_F(SocketTls, TrustedCertificateForNameAndAddress) {
  const auto& ca = testing::TestCA::Instance();
  // One certificate has to cover both the host name and the address.
  EXPECT_TRUE(Handshake(ca.localhost, "localhost"));
  EXPECT_TRUE(Handshake(ca.localhost, "127.0.0.1"));
}

struct BadCertCase {
  const char* name;
  // A pointer to member, because the parameters are made before the tests run; the CA itself is
  // asked for only inside the test.
  const testing::CertAndKey testing::TestCA::*cert;
  const char* host;
  const char* reason;
};

// SocketTls is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SocketTlsRefuses : public SocketTls, public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(SocketTlsRefuses, AtTheNetworkLevel) {
  std::string error;
  EXPECT_FALSE(Handshake(testing::TestCA::Instance().*GetParam().cert, GetParam().host, &error));
  // rfind from position 0 finds the text only at the very start, so this is a prefix test. It also
  // rules out an empty text from a failed connection.
  EXPECT_EQ(error.rfind("71,TLS: certificate verify failed", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// The address case uses the good localhost certificate and asks for an address it does not cover.
// The lambda makes each case's name part of the test name, so names are limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Certificates, SocketTlsRefuses,
    ::testing::Values(
        BadCertCase{"untrusted_ca", &testing::TestCA::untrusted, "localhost", "issuer"},
        BadCertCase{"wrong_host", &testing::TestCA::wrong_host, "localhost", "mismatch"},
        BadCertCase{"wrong_address", &testing::TestCA::localhost, "127.0.0.2", "mismatch"},
        BadCertCase{"expired", &testing::TestCA::expired, "localhost", "expired"}),
    [](const ::testing::TestParamInfo<BadCertCase>& info) { return info.param.name; });

TEST_F(SocketTls, EndWithoutCloseNotifyIsNotAnOrderlyClose) {
  const auto& ca = testing::TestCA::Instance();
  for (const bool notify : {true, false}) {
    LoopbackServer server(
        [notify](ServerConnection& connection) {
          connection.Send("abc");
          // Both rounds deliver "abc" and end in 104. A TLS stream that stops without close-notify
          // may have been cut short, so only the round with the notice counts as a clean close.
          notify ? connection.Close() : connection.CloseWithoutNotify();
        },
        ca.localhost.cert, ca.localhost.key);
    TSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.PortText(), "", kWait));
    ASSERT_TRUE(socket.StartTls("localhost", kWait));
    std::string got;
    while (socket.LastError() == 0) got += socket.RecvPacket(kWait, true);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(socket.LastError(), 104);
    EXPECT_EQ(socket.PeerClosedCleanly(), notify);
  }
}

}  // namespace
}  // namespace varnel
