// A request that carries a write-by window leaves only while the window is open on both clocks,
// asked after the connect and the handshake: past it, no byte reaches the server, and the exchange
// says so apart from a failure after the request went out.
#include "transport/write_by.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/main_thread.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "support/test_requests.h"
#include "transport/http_io.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

double Days(std::chrono::milliseconds span) {
  return static_cast<double>(span.count()) / (86400.0 * 1000.0);
}

TEST(WriteByTest, OpensOnlyWhileBothClocksAreInside) {
  const Clock::time_point steady = Clock::time_point{} + 1000h;
  const TDateTime local = EncodeDateTime(2030, 1, 1, 12, 0, 0, 0);
  const TWriteBy window = TWriteBy::Within(2000ms, steady, local);
  const struct Case {
    const char* what;
    std::chrono::milliseconds steady_after;
    std::chrono::milliseconds local_after;
    bool allows;
  } cases[] = {
      {"at its start", 0ms, 0ms, true},
      {"just inside on both", 1999ms, 1999ms, true},
      {"its end on the steady clock", 2000ms, 10ms, false},
      // The local clock goes on while the machine is suspended; the steady one does not.
      {"its end on the local clock", 10ms, 2000ms, false},
      {"the local clock set back before its start", 10ms, -1ms, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window.Allows(steady + c.steady_after, local + Days(c.local_after)), c.allows)
        << c.what;
  }
  EXPECT_TRUE(TWriteBy{}.Allows(steady, local));
  EXPECT_FALSE(TWriteBy::Closed().Allows(steady, local));
}

class WriteByExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestCA(); }
  void SetUp() override { MainThreadQueue::Instance().SetMainThread(); }
};

// What the server saw of one request: its bytes, or a close without any.
struct ServerSide {
  std::promise<std::string> received;
  // Reads one request; answers it unless `drop` is set, which closes the connection instead.
  void Serve(ServerConnection& connection, bool drop) {
    auto request = connection.ReadRequest();
    received.set_value(request ? request->head + request->body : std::string());
    if (request && !drop) connection.Send(kOk);
  }
  std::string Received() {
    std::future<std::string> got = received.get_future();
    return got.wait_for(30s) == std::future_status::ready ? got.get() : "(nothing seen)";
  }
};

TEST_F(WriteByExchangeTest, RequestPastItsWindowIsNotWrittenAndSaysSo) {
  const auto from_now = [](std::chrono::milliseconds steady, std::chrono::milliseconds local) {
    TWriteBy window = TWriteBy::Within(60s, Clock::now(), NowLocal());
    window.SteadyBy = Clock::now() + steady;
    window.LocalBy = NowLocal() + Days(local);
    return window;
  };
  const struct Case {
    const char* what;
    TWriteBy window;
    bool drop;  // the server closes after reading, without an answer
    bool written;
  } cases[] = {
      {"no window", TWriteBy{}, false, true},
      {"inside on both clocks", from_now(60s, 60s), false, true},
      {"past on the steady clock", from_now(-1ms, 60s), false, false},
      {"past on the local clock", from_now(60s, -1ms), false, false},
      {"closed", TWriteBy::Closed(), false, false},
      // Written, then failed: the other side may have it.
      {"inside, the answer lost", from_now(60s, 60s), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerSide side;
    LoopbackServer server([&](ServerConnection& connection) { side.Serve(connection, c.drop); });
    THTTPIO io(nullptr);
    THTTPConnRec request = testing::KeptAliveRequest(server.Url("/order"), "POST");
    request.Body = "{}";
    request.WriteBy = c.window;
    const bool succeeded = io.Execute(request);
    // A connection left unwritten stays open for a request sent again; closed, the server sees at
    // once that nothing came.
    io.Disconnect();
    const std::string received = side.Received();
    EXPECT_EQ(received.empty(), !c.written) << received;
    EXPECT_EQ(succeeded, c.written && !c.drop) << io.ErrorMessage;
    EXPECT_EQ(io.PastWriteBy, !c.written);
    if (!c.written) {
      EXPECT_EQ(io.ErrorMessage, "System: Request not written: past its write-by time");
    }
  }
}

TEST_F(WriteByExchangeTest, HandshakeThatOutlastsTheWindowLeavesNothingWritten) {
  const auto& ca = testing::TestCA::Instance();
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow handshake" : "prompt handshake");
    const TWriteBy window = TWriteBy::Within(slow ? 300ms : 60s, Clock::now(), NowLocal());
    ServerSide side;
    LoopbackServer server([&](ServerConnection& connection) {
      // Held until the window has surely closed on the steady clock.
      if (slow) std::this_thread::sleep_until(window.SteadyBy + 100ms);
      if (!connection.AcceptTls(ca.localhost.cert, ca.localhost.key)) return;
      side.Serve(connection, false);
    });
    THTTPIO io(nullptr);
    THTTPConnRec request =
        testing::KeptAliveRequest("https://localhost:" + server.PortText() + "/order", "POST");
    request.Body = "{}";
    request.WriteBy = window;
    const bool succeeded = io.Execute(request);
    io.Disconnect();
    const std::string received = side.Received();
    EXPECT_EQ(succeeded, !slow) << io.ErrorMessage;
    EXPECT_EQ(received.empty(), slow) << received;
    EXPECT_EQ(io.PastWriteBy, slow);
  }
}

TEST_F(WriteByExchangeTest, AReadyConnectionFoundPastTheWindowCarriesTheNextRequest) {
  // A handshake that outlasts the window leaves a connection with nothing written on it: kept, the
  // request sent again goes on it at once instead of waiting out another handshake, which may
  // outlast its own window too.
  const auto& ca = testing::TestCA::Instance();
  const TWriteBy window = TWriteBy::Within(300ms, Clock::now(), NowLocal());
  ServerSide first;  // what the first connection saw
  std::atomic<int> accepted{0};
  LoopbackServer server([&](ServerConnection& connection) {
    const bool is_first = accepted.fetch_add(1) == 0;
    std::this_thread::sleep_until(window.SteadyBy + 100ms);
    if (!connection.AcceptTls(ca.localhost.cert, ca.localhost.key)) return;
    if (is_first) {
      first.Serve(connection, false);
    } else if (connection.ReadRequest()) {
      connection.Send(kOk);
    }
  });
  THTTPIO io(nullptr);
  THTTPConnRec request =
      testing::KeptAliveRequest("https://localhost:" + server.PortText() + "/order", "POST");
  request.Body = "{\"late\":1}";
  request.WriteBy = window;
  EXPECT_FALSE(io.Execute(request));
  EXPECT_TRUE(io.PastWriteBy);
  // The request goes again a moment later, as a bot confirms its row first; whatever the server
  // sent after its handshake meanwhile (TLS session tickets) carries no data and spoils nothing.
  std::this_thread::sleep_for(300ms);

  request.Body = "{\"again\":2}";
  request.WriteBy = TWriteBy::Within(60s, Clock::now(), NowLocal());
  EXPECT_TRUE(io.Execute(request)) << io.ErrorMessage;
  // The first bytes the server saw on the one connection are those of the request sent again.
  const std::string received = first.Received();
  EXPECT_NE(received.find("{\"again\":2}"), std::string::npos) << received;
  EXPECT_EQ(received.find("late"), std::string::npos) << received;
  EXPECT_EQ(server.Connections(), 1);
}

}  // namespace
}  // namespace varnel
