// The real program keeps the row of a placed bet whose settlement it has not recorded: when the
// hour's settlement listing fails, and while the exchange still holds the bet matched but not yet
// settled. The settlement that comes later is then recorded on that row. A bet the exchange
// neither settled nor holds goes as never matched, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::Eventually;

constexpr char kBetId[] = "31900071";

// The bet as listCurrentOrders shows it: fully matched, its event not yet settled.
json HeldBet() {
  return json{{"betId", kBetId},
              {"marketId", "1.319000071"},
              {"selectionId", 47972},
              {"handicap", 0.0},
              {"priceSize", {{"price", 3.0}, {"size", 5.0}}},
              {"bspLiability", 0.0},
              {"side", "LAY"},
              {"status", "EXECUTION_COMPLETE"},
              {"persistenceType", "LAPSE"},
              {"orderType", "LIMIT"},
              {"placedDate", testing::UtcText(-14h) + ".000Z"},
              {"matchedDate", testing::UtcText(-13h) + ".000Z"},
              {"averagePriceMatched", 3.0},
              {"sizeMatched", 5.0},
              {"sizeRemaining", 0.0}};
}

TEST(StaleOrderCleanupEndToEndTest, ThePlacedRowOfABetWhoseSettlementIsNotRecordedStays) {
  struct Case {
    const char* name;
    bool settlement_fails;  // the hour's settlement listing is refused with SERVICE_BUSY
    bool held;              // the exchange holds the bet, matched but not settled
    bool kept;
  };
  const Case cases[] = {
      {"the settlement listing fails", true, false, true},
      {"the bet is matched but not yet settled", false, true, true},
      {"the bet is neither settled nor held", false, false, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                              EndToEndConfig::kAppKey);
    testing::TPgTestDatabase db(kSchemaSql, "varnel_e2e_cleanup_" + std::to_string(++number));
    const testing::EndToEndStore store = testing::SharedStore(db.Name());
    EndToEndConfig config(store);
    // A placed bet past the clean-up delay, its row still without profit.
    testing::StoreStalePlacedBet(store, "30071", kBetId);
    const std::string row_count =
        "select count(*) from orders where bf_id = '" + std::string(kBetId) + "'";
    if (c.settlement_fails) exchange.RefuseMethod(testing::kListClearedOrders, "SERVICE_BUSY");
    if (c.held) exchange.HoldBet(HeldBet());

    auto bot =
        std::make_unique<EndToEndBot>(config, exchange.Host(), store, testing::kSeedBotOneArgs);
    ASSERT_TRUE(bot->WaitStarted(testing::kSeedBotOneStartLine)) << bot->Output();
    if (c.settlement_fails) {
      // The failure is said; the clean-up that follows it at once deletes no placed row.
      EXPECT_TRUE(Eventually([&] {
        return bot->Child().Stderr().find("Bot #1 settlement listing: listClearedOrders failed") !=
               std::string::npos;
      })) << bot->Output();
      EXPECT_NE(bot->Child().Stderr().find("SERVICE_BUSY"), std::string::npos) << bot->Output();
    } else {
      // The clean-up asks for the bet among the current orders before it deletes the row.
      EXPECT_TRUE(exchange.WaitForCount(testing::kListCurrentOrders, 1, 30s)) << bot->Output();
      for (const testing::Call& lookup : exchange.CallsOf(testing::kListCurrentOrders)) {
        EXPECT_EQ(lookup.params.value("betIds", json::array()), json::array({kBetId}));
      }
    }
    // Two more cycles have listed since: whatever the clean-up would do, it has done.
    const std::size_t listings = exchange.CountOf(testing::kListEvents);
    ASSERT_TRUE(exchange.WaitForCount(testing::kListEvents, listings + 2)) << bot->Output();
    if (!c.kept) {
      EXPECT_TRUE(Eventually([&] { return store.Scalar(row_count) == "0"; })) << bot->Output();
      ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();
      continue;
    }
    ASSERT_EQ(store.Scalar(row_count), "1") << bot->Output();
    ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();

    // Later the bet settles and the exchange answers again: the next start's settlement records
    // the loss on the row that was kept.
    exchange.RefuseMethod(testing::kListClearedOrders, "");
    exchange.SetCleared(kBetId, json{{"betId", kBetId},
                                     {"marketId", "1.319000071"},
                                     {"selectionId", 47972},
                                     {"side", "LAY"},
                                     {"profit", -10.0},
                                     {"sizeSettled", 5.0},
                                     {"priceMatched", 3.0},
                                     {"lastMatchedDate", testing::UtcText(-13h) + ".000Z"},
                                     {"betOutcome", "LOSE"}});
    bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, testing::kSeedBotOneArgs);
    ASSERT_TRUE(bot->WaitStarted(testing::kSeedBotOneStartLine)) << bot->Output();
    EXPECT_TRUE(Eventually([&] {
      return store.Scalar("select profit from orders where bf_id = '" + std::string(kBetId) +
                          "'") == "-10";
    })) << bot->Output();
    ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();
  }
}

}  // namespace
}  // namespace varnel
