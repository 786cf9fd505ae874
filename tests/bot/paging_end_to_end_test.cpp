// The real program against an exchange whose order listings answer a page that says more orders
// are available but lists none, or pages that always say more: no such answer is taken for a
// whole listing, and no listing pages on for ever. The rows of orders
// stored but never answered stay past their deadline and their market is not laid again; the row
// of a bet matched but not settled stays through the clean-up; the row of a settled bet stays
// until a plain answer records its profit. Each failure is said, with what was wrong with the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
using testing::Call;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::EndToEndStore;
using testing::Eventually;
using testing::kListClearedOrders;
using testing::kListCurrentOrders;
using testing::kListEvents;
using testing::kPlaceOrders;
using testing::kSeedBotOneArgs;
using testing::kSeedBotOneStartLine;
using testing::Reply;
using testing::SharedStore;
using testing::TPgTestDatabase;

constexpr char kEmptyPageWithMore[] = "reply says more orders are available but lists none";

// A page of `list` that lists nothing and says more are available.
Reply EmptyPageWithMore(const char* list) {
  return Reply::Result(json{{list, json::array()}, {"moreAvailable", true}});
}

// The times at which a listing was asked for, as the exchange saw them. Any thread.
class CallTimes {
 public:
  void Add() {
    const std::lock_guard<std::mutex> lock(lock_);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::size_t CountFrom(std::chrono::steady_clock::time_point from) const {
    const std::lock_guard<std::mutex> lock(lock_);
    return static_cast<std::size_t>(
        std::count_if(times_.begin(), times_.end(), [&](const auto& at) { return at >= from; }));
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A process of bot 1 killed while the exchange held its market's two orders, which the exchange
// then placed: their rows stay stored but not answered. Its heartbeat is made old, as it would be
// after twice the run interval, so that the next process may claim the row at once.
bool KilledAfterTheExchangePlacedItsOrders(EndToEndExchange& exchange,
                                           const EndToEndConfig& config,
                                           const EndToEndStore& store) {
  if (!testing::KillWhileTheExchangeHoldsTheOrders(exchange, config, store)) return false;
  exchange.ReleaseOrders();
  if (!Eventually([&] { return exchange.BetIds().size() == 2; })) return false;
  testing::AgeBotOneHeartbeat(store);
  return true;
}

// A restart finds the killed process's two orders stored but not answered, while the exchange
// has placed them; every lookup by reference gets a page that says more but lists nothing. The
// rows are kept, with the failure said, past the time after which a plain "not found" would
// delete them, and the market is not laid again.
TEST(PagingEndToEndTest, OrdersLookedUpByAPageWithMoreButNoOrdersAreKeptAndNotLaidAgain) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  exchange.AddMarket(testing::SeedBotOneMarket("30091", "1.300091"));
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_paging_lookup");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);
  const std::string orders =
      "select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), ',' "
      "order by bf_id collate \"C\"), '') from orders where bot = 1";

  ASSERT_TRUE(KilledAfterTheExchangePlacedItsOrders(exchange, config, store));
  const std::string stored = store.Scalar(orders);
  ASSERT_EQ(std::count(stored.begin(), stored.end(), '|'), 2) << stored;
  ASSERT_EQ(stored.find("new_"), 0u) << stored;

  CallTimes lookups;
  exchange.Fake().On(kListCurrentOrders, [&lookups](const Call&) {
    lookups.Add();
    return EmptyPageWithMore("currentOrders");
  });
  EndToEndBot second(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine)) << second.Output();
  // The start's lookup has begun by now, and with it the time the exchange has to place the
  // orders: its time-out and margin, 150 s. A lookup that began after that may delete a row it
  // finds nowhere. Two lookups asked for after it: the second began after the first ended. A
  // bot that took the page for a whole listing deletes the rows and asks no more.
  const auto past_deadline = std::chrono::steady_clock::now() + 150s;
  ASSERT_TRUE(Eventually(
      [&] { return lookups.CountFrom(past_deadline) >= 2 || store.Scalar(orders) != stored; },
      240s))
      << second.Output();
  // A few more cycles: rows deleted would have their market laid again by then.
  const std::size_t rounds = exchange.CountOf(testing::kListMarketCatalogue);
  ASSERT_TRUE(Eventually([&] {
    return exchange.CountOf(kPlaceOrders) > 2 ||
           exchange.CountOf(testing::kListMarketCatalogue) >= rounds + 4;
  })) << second.Output();

  EXPECT_EQ(store.Scalar(orders), stored) << second.Output();
  EXPECT_EQ(exchange.CountOf(kPlaceOrders), 2u) << second.Output();
  const std::string err = second.Child().Stderr();
  EXPECT_NE(err.find("the exchange could not be asked for the orders stored but not answered "
                     "(Application: listCurrentOrders " +
                     std::string(kEmptyPageWithMore) + ")"),
            std::string::npos)
      << err;
  ASSERT_EQ(second.Terminate(), std::optional<int>(0)) << second.Output();
}

// A restart finds the killed process's two orders stored but not answered, and every lookup by
// reference gets pages that always say more, each with one new order: two references fill at most
// two such pages, so the third fails the lookup, said in one line, and the start goes on at once
// with both rows kept, instead of waiting out its bound for a listing that never ends.
TEST(PagingEndToEndTest, TheStartsLookupAgainstPagesThatAlwaysSayMoreEndsWithinItsBound) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  exchange.AddMarket(testing::SeedBotOneMarket("30092", "1.300092"));
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_paging_bound_lookup");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);
  const std::string stored_rows =
      "select count(*) from orders where bot = 1 and bf_id like 'new\\_%' and profit is null";

  ASSERT_TRUE(KilledAfterTheExchangePlacedItsOrders(exchange, config, store));
  ASSERT_EQ(store.Scalar(stored_rows), "2");

  std::mutex lock;
  std::size_t pages = 0;  // guarded by lock
  exchange.Fake().On(kListCurrentOrders, [&](const Call&) {
    const std::lock_guard<std::mutex> guard(lock);
    const json order = {{"betId", "5" + std::to_string(++pages)}, {"marketId", "1.300092"},
                        {"selectionId", 47972},                   {"side", "LAY"},
                        {"customerOrderRef", "someone-else"}};
    return Reply::Result(json{{"currentOrders", json::array({order})}, {"moreAvailable", true}});
  });
  const auto pages_sent = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    return pages;
  };

  const auto began = std::chrono::steady_clock::now();
  EndToEndBot second(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(second.WaitStarted(kSeedBotOneStartLine))
      << "pages asked: " << pages_sent() << "\n"
      << second.Output();
  // The start waited for the lookup's three pages only, far from its bound of 180 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 90s);
  const std::string said =
      "bot start: the exchange could not be asked for the orders stored but not answered "
      "(Application: listCurrentOrders reply still says more orders are available after 3 pages "
      "for 2 ids asked); 2 of them are kept";
  EXPECT_NE(second.Child().Stderr().find(said), std::string::npos) << second.Output();
  EXPECT_EQ(store.Scalar(stored_rows), "2") << second.Output();
  // The start's three pages, and at most one lookup since, asked at most every 15 s while
  // running and within the same bound.
  EXPECT_LE(pages_sent(), 6u) << second.Output();
  ASSERT_EQ(second.Terminate(), std::optional<int>(0)) << second.Output();
}

constexpr char kBetId[] = "31900091";

// The bet as listClearedOrders reports it once settled: won, profit 5.
json SettledBet() {
  return json{{"betId", kBetId},
              {"eventId", "30091"},
              {"marketId", "1.319000091"},
              {"selectionId", 47972},
              {"side", "LAY"},
              {"betOutcome", "WON"},
              {"priceRequested", 3.0},
              {"priceMatched", 3.0},
              {"sizeSettled", 5.0},
              {"profit", 5.0},
              {"lastMatchedDate", testing::UtcText(-13h) + ".000Z"},
              {"settledDate", testing::UtcText(-1h) + ".000Z"}};
}

// A placed bet's row past the clean-up delay, without profit, while the exchange answers one of
// its order listings with a page that says more but lists nothing: the row stays and the failure
// is said. Once the exchange answers plainly, the settled bet's profit is recorded on it.
TEST(PagingEndToEndTest, APlacedRowStaysWhileAnOrderListingAnswersMoreButNoOrders) {
  struct Case {
    const char* name;
    // Which listings answer the empty page: the calls of `method` from the `from`th (from 0).
    const char* method;
    const char* list;
    std::size_t from;
    const char* said;  // the line's beginning, before the listing's error
    const char* tail;  // the line's end, after it
    bool settled;      // the exchange has settled the bet (else it holds it matched)
  };
  const Case cases[] = {
      {"the clean-up's lookup of a matched bet", kListCurrentOrders, "currentOrders", 0,
       "Bot #1 clean-up: listCurrentOrders failed: ", "; placed orders kept", false},
      {"the hour's settlement listing", kListClearedOrders, "clearedOrders", 0,
       "Bot #1 settlement listing: listClearedOrders failed: ", "", true},
      // The hour's listing answers plainly without the bet (settled a moment later); the
      // clean-up's second listing gets the empty page.
      {"the clean-up's lookup among the settled bets", kListClearedOrders, "clearedOrders", 1,
       "Bot #1 clean-up: listClearedOrders failed: ", "; placed orders kept", true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                              EndToEndConfig::kAppKey);
    TPgTestDatabase db(kSchemaSql, "varnel_e2e_paging_cleanup_" + std::to_string(++number));
    const EndToEndStore store = SharedStore(db.Name());
    EndToEndConfig config(store);
    // A placed bet past the clean-up delay, its row still without profit.
    testing::StoreStalePlacedBet(store, "30091", kBetId);
    const std::string profit =
        "select coalesce(profit::text, 'NULL') from orders where bf_id = '" + std::string(kBetId) +
        "'";

    // The listing's calls from the `from`th answer the empty page until `plain` is set; the others
    // list the settled bet only once it is plain (settled since the hour's listing), and never
    // the held one: a matched bet is not among the settled ones.
    std::mutex lock;
    std::size_t calls = 0;  // of c.method, guarded by lock
    bool plain = false;     // guarded by lock
    exchange.Fake().On(c.method, [&](const Call&) {
      const std::lock_guard<std::mutex> guard(lock);
      if (!plain && calls++ >= c.from) return EmptyPageWithMore(c.list);
      json orders = json::array();
      if (plain) orders.push_back(SettledBet());
      return Reply::Result(json{{c.list, orders}, {"moreAvailable", false}});
    });

    auto bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, kSeedBotOneArgs);
    ASSERT_TRUE(bot->WaitStarted(kSeedBotOneStartLine)) << bot->Output();
    EXPECT_TRUE(Eventually([&] { return bot->Child().Stderr().find(c.said) != std::string::npos; }))
        << bot->Output();
    // Two more cycles have listed since: whatever the clean-up would do, it has done.
    const std::size_t listings = exchange.CountOf(kListEvents);
    ASSERT_TRUE(exchange.WaitForCount(kListEvents, listings + 2)) << bot->Output();
    EXPECT_EQ(store.Scalar(profit), "0") << bot->Output();
    const std::string err = bot->Child().Stderr();
    const std::size_t line = err.find(c.said);
    const std::string said = line == std::string::npos
                                 ? std::string("(not said)")
                                 : err.substr(line, err.find('\n', line) - line);
    EXPECT_EQ(said, c.said + std::string("Application: ") +
                        (c.method == std::string(kListCurrentOrders) ? "listCurrentOrders "
                                                                     : "listClearedOrders ") +
                        kEmptyPageWithMore + c.tail)
        << err;
    ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();
    if (!c.settled) continue;

    // The exchange answers plainly now: the next start's settlement records the profit on the
    // row that was kept.
    {
      const std::lock_guard<std::mutex> guard(lock);
      plain = true;
    }
    bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, kSeedBotOneArgs);
    ASSERT_TRUE(bot->WaitStarted(kSeedBotOneStartLine)) << bot->Output();
    EXPECT_TRUE(Eventually([&] { return store.Scalar(profit) == "5"; })) << bot->Output();
    ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();
  }
}

// The hour's settlement listing of one placed bet against an exchange whose pages always say more,
// each with one new order: one bet id fills at most one page that says more, so the second page
// that still says more fails the listing, said in one line, with nothing more asked of it; the row
// keeps its bet, and a later plain answer records the settlement on it.
TEST(PagingEndToEndTest, TheSettlementListingAgainstPagesThatAlwaysSayMoreEndsWithinItsBound) {
  EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                            EndToEndConfig::kAppKey);
  TPgTestDatabase db(kSchemaSql, "varnel_e2e_paging_bound");
  const EndToEndStore store = SharedStore(db.Name());
  EndToEndConfig config(store);
  testing::StoreStalePlacedBet(store, "30091", kBetId);
  const std::string profit =
      "select coalesce(profit::text, 'NULL') from orders where bf_id = '" + std::string(kBetId) +
      "'";

  std::mutex lock;
  std::size_t pages = 0;  // guarded by lock
  bool plain = false;     // guarded by lock
  exchange.Fake().On(kListClearedOrders, [&](const Call&) {
    const std::lock_guard<std::mutex> guard(lock);
    if (plain) {
      return Reply::Result(
          json{{"clearedOrders", json::array({SettledBet()})}, {"moreAvailable", false}});
    }
    json order = SettledBet();
    order["betId"] = "4" + std::to_string(++pages);
    return Reply::Result(json{{"clearedOrders", json::array({order})}, {"moreAvailable", true}});
  });
  const auto pages_sent = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    return pages;
  };

  // Each new UTC hour asks for the settlement again: a test that runs across the hour sees two.
  const auto utc_hour = [] {
    return std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  };
  const auto first_hour = utc_hour();
  auto bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot->WaitStarted(kSeedBotOneStartLine)) << bot->Output();
  const std::string said =
      "Bot #1 settlement listing: listClearedOrders failed: Application: listClearedOrders reply "
      "still says more orders are available after 2 pages for 1 id asked";
  EXPECT_TRUE(
      Eventually([&] { return bot->Child().Stderr().find(said) != std::string::npos; }, 30s))
      << "pages asked: " << pages_sent() << "\n"
      << bot->Output();
  // Two more cycles have listed since: a listing still paging would have asked again by then.
  const std::size_t listings = exchange.CountOf(kListEvents);
  ASSERT_TRUE(exchange.WaitForCount(kListEvents, listings + 2)) << bot->Output();
  const auto hours = static_cast<std::size_t>((utc_hour() - first_hour).count()) + 1;
  EXPECT_GE(pages_sent(), 2u) << bot->Output();
  EXPECT_LE(pages_sent(), 2 * hours) << bot->Output();
  EXPECT_EQ(store.Scalar(profit), "0") << bot->Output();
  const std::string err = bot->Child().Stderr();
  std::size_t lines = 0;
  for (std::size_t at = err.find("settlement listing"); at != std::string::npos;
       at = err.find("settlement listing", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();

  {
    const std::lock_guard<std::mutex> guard(lock);
    plain = true;
  }
  bot = std::make_unique<EndToEndBot>(config, exchange.Host(), store, kSeedBotOneArgs);
  ASSERT_TRUE(bot->WaitStarted(kSeedBotOneStartLine)) << bot->Output();
  EXPECT_TRUE(Eventually([&] { return store.Scalar(profit) == "5"; })) << bot->Output();
  ASSERT_EQ(bot->Terminate(), std::optional<int>(0)) << bot->Output();
}

}  // namespace
}  // namespace varnel
