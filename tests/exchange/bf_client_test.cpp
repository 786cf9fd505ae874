#include "exchange/bf_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "exchange/bf_client_fixture.h"
#include "exchange/bf_event_types.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/bf_request_info.h"
#include "transport/io_manager.h"

namespace varnel {
namespace {

using testing::Call;
using testing::FundsResult;
using testing::Reply;

using ClientTest = testing::ClientFixture;

TEST_F(ClientTest, StartUpMakesTheGlobalsAndShutdownReleasesThemInOrder) {
  ASSERT_NE(IOManager, nullptr);
  ASSERT_NE(AccountCtl, nullptr);
  EXPECT_NE(RequestInfo[bfboPlaceOrders], nullptr);
  EXPECT_EQ(EventTypes->Count(), 29);
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  GlobalOrdersCtl = new TBFOrdersCtl();

  SetupGlobals(false);
  // The session was ended while the pool still existed.
  EXPECT_EQ(CallsOf("logout"), 1u);
  EXPECT_FALSE(IsLoggedIn());
  EXPECT_EQ(AccountCtl, nullptr);
  EXPECT_EQ(GlobalOrdersCtl, nullptr);
  EXPECT_EQ(IOManager, nullptr);
  EXPECT_EQ(RequestInfo[bfboPlaceOrders], nullptr);
  SetupGlobals(false);  // nothing left to release: skips every step
}

// A listing and a funds request still waiting for the exchange when the process ends: the
// shutdown neither waits for them nor lets their late replies reach freed objects.
TEST_F(ClientTest, ShutdownWithRequestsInFlight) {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  auto held = [&](const Call&) {
    std::unique_lock<std::mutex> wait(lock);
    released.wait(wait, [&] { return release; });
    return Reply::Result(FundsResult(100, -1));
  };
  exchange_->On("AccountAPING/v1.0/getAccountFunds", held);
  exchange_->On("SportsAPING/v1.0/listMarketCatalogue", held);
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  auto listing = std::make_unique<TBFListMarket>();
  for (int i = 0; i < 450; ++i) listing->EventIds.push_back(std::to_string(30000 + i));
  listing->Start(0);
  ASSERT_TRUE(exchange_->WaitForCalls(6));  // login, details, funds and three parts
  listing.reset();

  const auto start = std::chrono::steady_clock::now();
  SetupGlobals(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(CallsOf("logout"), 1u);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  released.notify_all();
  exchange_.reset();  // its threads are done with the gate above before the gate goes
}

}  // namespace
}  // namespace varnel
