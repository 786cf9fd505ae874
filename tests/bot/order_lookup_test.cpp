// The lookup of orders stored but never answered, on a bot against a real database and scripted
// exchange replies: a current order whose price cannot be read is no answer about the stored
// order under its reference. It is neither taken for that order on its selection and side alone
// nor passed over as another's bet, which would leave the row to be deleted as not found.
#include "bot/order_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/bot_fixture.h"
#include "support/error_lines.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::BotFixture;
using testing::Script;
using testing::TTestBot;

constexpr char kRef[] = "new_0000000000601";
constexpr char kWhen[] = "2030-01-01 12:00:00";

// The bet the exchange holds under the stored order's reference, laying the same selection;
// `price` replaces its price, or is taken away when null.
json BetWithPrice(const json& price) {
  json bet = testing::CurrentLayOrder("1001", kRef, 1.5, 10.0);
  if (price.is_null()) {
    bet["priceSize"].erase("price");
  } else {
    bet["priceSize"]["price"] = price;
  }
  return bet;
}

using OrderLookupTest = BotFixture;

TEST_F(OrderLookupTest, ACurrentOrderWhosePriceCannotBeReadKeepsTheRowUnanswered) {
  json without_price_size = BetWithPrice(1.5);
  without_price_size.erase("priceSize");
  const std::string kept = std::string(kRef) + "|NULL";
  const struct Case {
    const char* what;
    json current;
    std::string row;  // bf_id|profit after a lookup past the deadline; empty: deleted
  } cases[] = {
      {"the price asked", BetWithPrice(1.5), "1001|0"},
      // Another's bet under the same reference: this order is found nowhere, and goes.
      {"another price", BetWithPrice(2.5), ""},
      {"no priceSize", without_price_size, kept},
      {"no price in priceSize", BetWithPrice(json()), kept},
      {"the price as text", BetWithPrice("1.5"), kept},
      {"a price of 0", BetWithPrice(0), kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("delete from orders");
    AddOrder(3, "31000010", kRef, std::nullopt, kWhen);
    Script::Instance().Set([&c](const std::string& body, int) -> Script::Reply {
      if (testing::IsFundsRequest(body)) return {testing::EmptyFundsReply(), ""};
      const bool cleared = body.find("listClearedOrders") != std::string::npos;
      return {testing::OrderListing(body, cleared ? json::array() : json::array({c.current})), ""};
    });
    testing::CapturedErrorLines errors;
    TTestBot& bot = NewBot(3);
    bot.LookupSpacing = std::chrono::milliseconds(0);
    bot.Start();
    // The exchange has had its time to place the order (the test moves the deadline).
    for (auto& [ref, deadline] : bot.UnansweredDeadlines) {
      deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    bot.LookUpUnansweredOrders();
    ASSERT_TRUE(ServeUntil([&] { return !bot.Lookup->Busy(); }));

    EXPECT_EQ(Value("select coalesce(string_agg(bf_id || '|' || coalesce(profit::text, 'NULL'), "
                    "','), '') from orders"),
              c.row);
    const bool unclear = c.row == kept;
    EXPECT_EQ(bot.Lookup->Succeeded(), !unclear) << bot.Lookup->Error();
    const std::vector<std::string> said = errors.Matching("Bot #3 orders: ");
    if (unclear) {
      EXPECT_EQ(said.size(), 1u) << errors.Text();
      EXPECT_NE(said.empty() ? std::string::npos : said[0].find("bet 1001 under " + std::string(kRef) +
                             " is listed without a price that can be read"),
                std::string::npos)
          << errors.Text();
    } else {
      EXPECT_TRUE(errors.Lines().empty()) << errors.Text();
    }
    DropBot(bot);
  }
}

}  // namespace
}  // namespace varnel
