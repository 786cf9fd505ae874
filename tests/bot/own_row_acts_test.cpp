// What the bot does with its lookups' answers once another process has claimed its row while they
// were out: the lookup of orders stored but never answered (at the start and while it runs) and
// the clean-up of stale rows write no bet id or settlement and delete no row; the process gives
// the row up instead. Against a real database and scripted exchange replies; the claim is written
// when the exchange is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/bot_fixture.h"
#include "common/stop_request.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::BotFixture;
using testing::OrderListing;
using testing::Script;
using testing::TTestBot;

constexpr char kHeld[] = "new_0000000000201";     // the exchange holds it as a current order
constexpr char kSettled[] = "new_0000000000202";  // the exchange settled it
constexpr char kUnsent[] = "new_0000000000203";   // never reached the exchange
// Placed long ago, still without profit: one settled since, one neither held nor settled.
constexpr char kStale[] = "1.777";
constexpr char kGone[] = "1.778";
constexpr char kWhen[] = "2020-01-01 12:00:00";

json Settlement(const std::string& bet_id, const std::string& ref) {
  return {{"betId", bet_id},        {"marketId", "1.100"},       {"selectionId", 47972},
          {"side", "LAY"},          {"betOutcome", "WIN"},       {"priceMatched", 1.5},
          {"sizeSettled", 5.0},     {"profit", 4.5},             {"customerOrderRef", ref},
          {"lastMatchedDate", "2020-01-01T11:59:30.000Z"}};
}

class OwnRowActsTest : public BotFixture {
 protected:
  void TearDown() override {
    BotFixture::TearDown();
    ClearStopRequestForTest();
  }

  std::string Orders() {
    return Value(
        "select string_agg(bf_id || '|' || coalesce(profit::text, 'NULL') || '|' || bet_size || "
        "'|' || match_time, ',' order by bf_id) from orders");
  }

  // The exchange's answers: by reference, the held order among the current ones and the settled
  // one among the settled ones; by bet id, the first stale bet settled and the second found
  // nowhere. The first order listing asked after `claim_` is set finds the row claimed by another
  // process, as it is when this process was frozen meanwhile. While `nothing_held_`, every order
  // listing finds nothing.
  void Answer() {
    Script::Instance().Set([this](const std::string& body, int) -> Script::Reply {
      if (testing::IsFundsRequest(body)) return {testing::EmptyFundsReply(), ""};
      if (body.find("Orders") == std::string::npos) return {"[]", ""};
      if (claim_.exchange(false)) {
        ClaimAsAnotherProcess(3, "localtimestamp(0) + interval '1 minute'");
      }
      json orders = json::array();
      const bool cleared = body.find("listClearedOrders") != std::string::npos;
      const bool by_bet_id = testing::RequestParams(body).contains("betIds");
      if (!nothing_held_ && cleared) {
        orders.push_back(by_bet_id ? Settlement(kStale, "") : Settlement("1002", kSettled));
      } else if (!nothing_held_ && !by_bet_id) {
        orders.push_back(testing::CurrentLayOrder("1001", kHeld, 1.5, 10.0));
      }
      return {OrderListing(body, orders), ""};
    });
  }

  std::atomic<bool> claim_{false};
  std::atomic<bool> nothing_held_{false};
};

TEST_F(OwnRowActsTest, AnswersToLookupsOutWhenTheRowWasClaimedWriteAndDeleteNothing) {
  enum class Lookup { kStart, kRunning, kCleanUp };
  const struct Case {
    const char* what;
    Lookup lookup;
  } cases[] = {
      {"the start's lookup of orders stored but not answered", Lookup::kStart},
      {"the running lookup of orders stored but not answered", Lookup::kRunning},
      {"the clean-up of stale placed rows", Lookup::kCleanUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearStopRequestForTest();
    Sql("delete from orders");
    testing::CapturedErrorLines errors;
    Answer();
    const auto add_orders = [&] {
      AddOrder(3, "31000020", kHeld, std::nullopt, kWhen);
      AddOrder(3, "31000020", kSettled, std::nullopt, kWhen);
      AddOrder(3, "31000021", kUnsent, std::nullopt, kWhen);
      AddOrder(3, "31000021", "del-new_0000000000204", std::nullopt, kWhen);
      AddOrder(3, "31000022", kStale, std::string("0"), kWhen);
      AddOrder(3, "31000022", kGone, std::string("0"), kWhen);
    };
    TTestBot& bot = NewBot(3);
    bot.LookupSpacing = std::chrono::milliseconds(0);
    std::string orders;
    switch (c.lookup) {
      case Lookup::kStart:
        add_orders();
        orders = Orders();
        claim_ = true;
        EXPECT_THROW(bot.Start(), std::exception);
        break;
      case Lookup::kRunning:
        bot.Start();
        add_orders();
        // A first lookup gives the rows their deadlines, which the test then moves past.
        nothing_held_ = true;
        bot.LookUpUnansweredOrders();
        ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
        nothing_held_ = false;
        for (auto& [ref, deadline] : bot.UnansweredDeadlines) {
          deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        }
        orders = Orders();
        claim_ = true;
        bot.LookUpUnansweredOrders();
        ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));
        break;
      case Lookup::kCleanUp:
        bot.Start();
        add_orders();
        Sql("delete from orders where bf_id not like '1.%'");
        orders = Orders();
        claim_ = true;
        bot.CurrentHour = EncodeDateTime(2020, 1, 3, 12, 0, 0, 0);
        bot.OrdersCleanupDelay = 12;
        bot.CleanupOrders(true);
        ASSERT_TRUE(ServeUntil([&] { return !bot.StaleOrders->Busy(); }));
        break;
    }
    EXPECT_FALSE(claim_) << "the exchange was not asked";
    EXPECT_EQ(Orders(), orders);
    EXPECT_TRUE(bot.RowLost());
    EXPECT_EQ(bot.ExitStatus(), 217);
    EXPECT_EQ(errors.Matching("another process has taken over").size(), 1u) << errors.Text();
    DropBot(bot);
    Sql("update bots set update_time = null, run_interval = 0, claimed_by = null where id = 3");
  }
}

}  // namespace
}  // namespace varnel
