// An order's request is written only while the bot's row is surely this process's: the real
// program against the fake exchange and its own database. The order's connection is held before
// its TLS handshake, after the process has confirmed its row and handed the order over, as a
// stopped process, a suspended machine or a slow connect would hold it there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kListEvents;
using testing::kListMarketCatalogue;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::SeedBotOneMarket;
using testing::SharedStore;
using testing::TPgTestDatabase;

constexpr char kMarket[] = "1.300081";
constexpr char kNotSent[] =
    "not sent: its request was still unwritten when the bot's row could no longer be sure to be "
    "this process's";

// The process stopped (SIGSTOP) while this lives, as a debugger or a suspended machine stops it.
class Frozen {
 public:
  explicit Frozen(testing::ChildProcess& child) : child_(child) { child_.Signal(SIGSTOP); }
  ~Frozen() { child_.Signal(SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  testing::ChildProcess& child_;
};

class SendBoundEndToEndTest : public ::testing::Test {
 protected:
  explicit SendBoundEndToEndTest(const char* database)
      : exchange_(EndToEndConfig::kUser, EndToEndConfig::kPassword, EndToEndConfig::kAppKey),
        db_(kSchemaSql, database),
        store_(SharedStore(db_.Name())),
        // The balance is asked only at the start, so that no request of its own comes between
        // the market's listing and its orders; the test allots the event as the wallet would.
        config_(store_, {{"WalletUpdateInterval", "3600"}}) {
    // Each request on a new connection, the order's among them, so that its handshake can be
    // held.
    exchange_.Fake().CloseEveryConnection(true);
  }

  // Starts the process with nothing to lay, then lists it one market and holds the connections of
  // its two orders before their handshakes. False (the test has failed) when the orders were not
  // stored and held.
  bool StartAndHoldTheOrder(EndToEndBot& bot) {
    exchange_.RemoveEvent("30081");
    if (!bot.WaitStarted(kSeedBotOneStartLine)) return false;
    const std::size_t listed = exchange_.CountOf(kListEvents);
    if (!exchange_.WaitForCount(kListEvents, listed + 2)) {
      ADD_FAILURE() << "the bot stopped listing\n" << bot.Output();
      return false;
    }
    exchange_.Fake().HoldHandshakesAfter(kListMarketCatalogue, kMarket);
    exchange_.AddMarket(SeedBotOneMarket("30081", kMarket));
    // The wallet's allotment of one event, written again until a round has laid it (a round
    // under way writes the whole row back), and never after. Each order is stored before it is
    // handed over.
    const bool held = Eventually([&] {
      store_.Rows(
          "update bots set liability = 10, events_ahead = 1 where id = 1 and events_ahead = 0 "
          "and not exists (select 1 from orders where bot = 1)");
      return exchange_.Fake().HeldHandshakes() >= 2 && StoredUnanswered() == "2";
    });
    if (!held) {
      std::string calls;
      for (const testing::Call& call : exchange_.Fake().Calls()) calls += call.method + "\n";
      ADD_FAILURE() << "the orders were not stored and held: " << exchange_.Fake().HeldHandshakes()
                    << " held, " << StoredUnanswered() << " stored\n"
                    << calls << bot.Output();
    }
    return held;
  }

  std::string StoredUnanswered() {
    return store_.Scalar("select count(*) from orders where bf_id like 'new%' and profit is null");
  }

  EndToEndExchange exchange_;
  TPgTestDatabase db_;
  EndToEndStore store_;
  EndToEndConfig config_;
};

class FrozenBetweenCheckAndWriteTest : public SendBoundEndToEndTest {
 protected:
  FrozenBetweenCheckAndWriteTest() : SendBoundEndToEndTest("varnel_e2e_send_frozen") {}
};

// Frozen after it confirmed its row and handed its orders over, the process finds, going on, that
// another process claimed the row meanwhile: no order is written, it ends with 217, and the stored
// rows stay for the other process's lookups.
TEST_F(FrozenBetweenCheckAndWriteTest, NeverWritesItsOrderOnceTheRowMayBeClaimed) {
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(StartAndHoldTheOrder(first));
  {
    const Frozen frozen(first.Child());
    // Another process's claim.
    ASSERT_TRUE(testing::ClaimBotOneOnceStale(store_)) << first.Output();
    // The handshake completes while the process is still stopped: going on, its worker is ready
    // to write at once.
    exchange_.Fake().ReleaseHandshakes();
  }

  const std::optional<int> status = first.Child().Wait(30s);
  ASSERT_EQ(status, 217) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 0u) << first.Output();
  EXPECT_NE(first.Child().Stderr().find("another process has taken over the bot's row"),
            std::string::npos)
      << first.Output();
  // Never sent: the other process's lookups find them nowhere and delete them in their time.
  EXPECT_EQ(StoredUnanswered(), "2");
}

class SlowOrderConnectTest : public SendBoundEndToEndTest {
 protected:
  SlowOrderConnectTest() : SendBoundEndToEndTest("varnel_e2e_send_slow") {}
};

// The orders' connects outlast the time within which the row was sure to stay the process's, while
// the process itself goes on and keeps its row: the late requests are not written, the row is
// confirmed, and each order goes once, answered and recorded.
TEST_F(SlowOrderConnectTest, LateOrdersGoOnceTheRowIsConfirmed) {
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  ASSERT_TRUE(StartAndHoldTheOrder(first));
  // The orders' windows closed at most two run intervals after they were handed over, which came
  // before the hold was seen.
  const Clock::time_point held = Clock::now();
  const std::chrono::seconds run_interval(std::stoi(
      store_.Scalar("select run_interval from bots where id = 1")));
  while (Clock::now() < held + 2 * run_interval + 1s) std::this_thread::sleep_for(100ms);
  exchange_.Fake().ReleaseHandshakes();

  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2)) << first.Output();
  ASSERT_TRUE(Eventually([&] { return StoredUnanswered() == "0"; })) << first.Output();
  ASSERT_EQ(first.Terminate(), 0) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << first.Output();
  EXPECT_EQ(exchange_.BetIds().size(), 2u);
  EXPECT_EQ(store_.Scalar("select count(*) from orders where bf_id not like 'new%'"), "2");
  const std::string errors = first.Child().Stderr();
  const std::size_t said = errors.find(kNotSent);
  ASSERT_NE(said, std::string::npos) << first.Output();
  EXPECT_NE(errors.find(kNotSent, said + 1), std::string::npos) << first.Output();
}

class SlowLinkTest : public SendBoundEndToEndTest {
 protected:
  SlowLinkTest() : SendBoundEndToEndTest("varnel_e2e_send_slow_link") {}
};

// Over a link whose every handshake outlasts the orders' windows (two run intervals), and an
// exchange that closes each connection after one answer, no order could ever be written on a new
// connection: each goes on the connection its late try made ready, once the row is confirmed, and
// goes once.
TEST_F(SlowLinkTest, EachOrderGoesOnceOverALinkSlowerThanItsWindow) {
  EndToEndBot first(config_, exchange_.Host(), store_, kSeedBotOneArgs);
  exchange_.RemoveEvent("30081");
  ASSERT_TRUE(first.WaitStarted(kSeedBotOneStartLine));
  const std::chrono::seconds run_interval(
      std::stoi(store_.Scalar("select run_interval from bots where id = 1")));
  exchange_.Fake().SetHandshakeDelay(2 * run_interval + 500ms);
  exchange_.AddMarket(SeedBotOneMarket("30081", kMarket));
  // The wallet's allotment of one event, written again until a round has laid it.
  ASSERT_TRUE(Eventually([&] {
    store_.Rows(
        "update bots set liability = 10, events_ahead = 1 where id = 1 and events_ahead = 0 "
        "and not exists (select 1 from orders where bot = 1)");
    return store_.Scalar("select count(*) from orders where bot = 1") == "2";
  })) << first.Output();

  ASSERT_TRUE(exchange_.WaitForCount(kPlaceOrders, 2, 120s)) << first.Output();
  ASSERT_TRUE(Eventually([&] { return StoredUnanswered() == "0"; }, 120s)) << first.Output();
  exchange_.Fake().SetHandshakeDelay(0ms);
  ASSERT_EQ(first.Terminate(), 0) << first.Output();
  EXPECT_EQ(exchange_.CountOf(kPlaceOrders), 2u) << first.Output();
  EXPECT_EQ(exchange_.BetIds().size(), 2u);
  EXPECT_EQ(store_.Scalar("select count(*) from orders where bf_id not like 'new%'"), "2");
  // The first tries were late, and said so.
  EXPECT_NE(first.Child().Stderr().find(kNotSent), std::string::npos) << first.Output();
}

}  // namespace
}  // namespace varnel
