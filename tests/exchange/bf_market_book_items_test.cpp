/*
 * Feeds JSON market books to TBFMarketBook::Parse and checks what ends up in the book, its
 * runners, their ladders and their orders. Each case starts from a fresh MarketBook() value, edits
 * it, and passes it as text through TBFJSON to either ParseBook or ExpectBookFails. The fixture's
 * listing_ is the shared state: its PriceData, BestPricesDepth and OrderProjection decide which
 * optional parts of a runner are read, so a test sets them before it parses. Expected prices,
 * sizes and handicaps are whole numbers of 1/10000, so 3.05 reads as 30500 and -0.5 as -5000.
 */
#include "exchange/bf_market_book_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/bf_json.h"
#include "exchange/bf_listing_kinds.h"

namespace varnel {
namespace {

using nlohmann::json;

// One element of a listMarketBook reply, with best offers and orders.
json MarketBook() {
  // The two runners differ on purpose. The first carries "ex", "orders" and both defaulted
  // amounts, while the second has only selectionId, handicap and status. A test that asks for
  // offers must therefore give the second runner an "ex" or erase it, or the whole book fails.
  return json::parse(R"({"marketId":"1.234","isMarketDataDelayed":false,"status":"OPEN",
    "betDelay":5,"bspReconciled":false,"complete":true,"inplay":true,"numberOfWinners":1,
    "numberOfRunners":3,"numberOfActiveRunners":2,"lastMatchTime":"2026-12-17T17:59:00.000Z",
    "totalMatched":1234.5,"totalAvailable":5678.25,"crossMatching":true,"runnersVoidable":false,
    "version":2720210433,"runners":[
      {"selectionId":47972,"handicap":0.0,"status":"ACTIVE","lastPriceTraded":3.05,
       "totalMatched":100.0,"ex":{"availableToBack":[{"price":3.0,"size":10.0},
       {"price":2.98,"size":5.5}],"availableToLay":[{"price":3.05,"size":2.0}],"tradedVolume":[]},
       "orders":[{"betId":"31242","orderType":"LIMIT","status":"EXECUTABLE",
       "persistenceType":"PERSIST","side":"LAY","price":3.05,"size":2.5,"bspLiability":0.0,
       "placedDate":"2026-12-17T18:00:00.000Z","avgPriceMatched":0.0,"sizeMatched":0.0,
       "sizeRemaining":2.5,"sizeLapsed":0.0,"sizeCancelled":0.0,"sizeVoided":0.0}]},
      {"selectionId":58805,"handicap":-0.5,"status":"REMOVED"}]})");
}

// Returns a reference into the caller's book, so erasing or assigning through it edits that book.
// It stays valid only until "runners" is replaced or its elements move.
json& FirstRunner(json& book) {
  return book["runners"][0];
}

// Offers priced 2.00, 2.01, ... with sizes 1, 2, ...
json Offers(int count) {
  json offers = json::array();
  // Offers(3) gives 2.00 with size 1, 2.01 with size 2 and 2.02 with size 3, so a rung's position
  // can be told from its price as well as its size.
  for (int i = 0; i < count; ++i) offers.push_back({{"price", 2.0 + i / 100.0}, {"size", i + 1}});
  return offers;
}

// Holds the listing that parsed books point to as their Owner. Settings made on listing_ last for
// the rest of a test body, including later turns of a loop, but each TEST_F starts with a new
// listing.
class MarketBookItemsTest : public ::testing::Test {
 protected:
  // Parses `value` as a market book owned by the listing.
  std::unique_ptr<TBFMarketBook> ParseBook(const json& value) {
    doc_ = TBFJSON::Parse(value.dump());
    EXPECT_NE(doc_, nullptr);
    // The listing goes in as the owner before Parse runs, because Parse takes the requested price
    // data, depth and order projection from it.
    auto book = std::make_unique<TBFMarketBook>(&listing_);
    book->Parse(doc_->Value());
    return book;
  }
  // Passes only if Parse throws EJSONError; a book that is merely left with default values counts
  // as a failure here. The text in `what` tells which case of a loop went wrong.
  void ExpectBookFails(const json& value, const std::string& what) {
    doc_ = TBFJSON::Parse(value.dump());
    TBFMarketBook book(&listing_);
    EXPECT_THROW(book.Parse(doc_->Value()), EJSONError) << what;
  }

  TBFListMarketBook listing_;
  // Kept as a member so that the parsed document outlives the call that made it. Each new parse
  // replaces the previous document.
  std::unique_ptr<TBFJSON> doc_;
};

// The listing keeps its initial settings here, so the first runner's ladders and orders stay empty
// although the reply contains both. The second runner shows the defaults: without lastPriceTraded
// and totalMatched it reads 0 for each.
TEST_F(MarketBookItemsTest, ReadsBookWithoutPriceDataOrOrders) {
  const auto book = ParseBook(MarketBook());
  EXPECT_EQ(book->Owner, &listing_);
  EXPECT_EQ(book->Id, "1.234");
  EXPECT_FALSE(book->IsMarketDataDelayed);
  EXPECT_EQ(book->Status, msOPEN);
  EXPECT_EQ(book->BetDelay, 5);
  EXPECT_TRUE(book->Inplay);
  EXPECT_EQ(book->NumberOfWinners, 1);
  EXPECT_EQ(book->NumberOfRunners, 3);
  EXPECT_EQ(book->NumberOfActiveRunners, 2);
  EXPECT_EQ(book->LastMatchTime, "2026-12-17T17:59:00.000Z");
  // 1234.5 times 10000 is 12345000; the comparison is exact, with no rounding tolerance.
  EXPECT_EQ(book->TotalMatched, 12345000);
  EXPECT_EQ(book->TotalAvailable, 56782500);
  EXPECT_TRUE(book->CrossMatching);
  EXPECT_EQ(book->Version, 2720210433);  // beyond 32 bits, as the exchange's versions run
  ASSERT_EQ(book->Runners.size(), 2u);
  const TBFRunnerBook& first = *book->Runners[0];
  EXPECT_EQ(first.Owner, &listing_);
  EXPECT_EQ(first.Id, "");
  EXPECT_EQ(first.SelectionId, 47972);
  EXPECT_EQ(first.Status, rsACTIVE);
  EXPECT_EQ(first.Handicap, 0);
  EXPECT_EQ(first.LastPriceTraded, 30500);
  EXPECT_EQ(first.TotalMatched, 1000000);
  EXPECT_TRUE(first.AvailableToBack.empty());
  EXPECT_TRUE(first.AvailableToLay.empty());
  EXPECT_TRUE(first.Orders.empty());
  const TBFRunnerBook& second = *book->Runners[1];
  EXPECT_EQ(second.SelectionId, 58805);
  EXPECT_EQ(second.Status, rsREMOVED);
  EXPECT_EQ(second.Handicap, -5000);
  EXPECT_EQ(second.LastPriceTraded, 0);
  EXPECT_EQ(second.TotalMatched, 0);
}

// An unknown status word is not an error: it gives -1 and the rest of the book is still read.
// Matching is case-sensitive, so "open" and "active" are unknown, and so is the empty word. Book
// and runner words are decoded separately, which the row with "" and "LOSER" shows.
TEST_F(MarketBookItemsTest, StatusWordsDecodeOrGiveMinusOne) {
  struct Case {
    const char* book_status;
    const char* runner_status;
    std::int32_t book, runner;
  };
  const Case cases[] = {
      {"SUSPENDED", "WINNER", msSUSPENDED, rsWINNER},
      {"CLOSED", "REMOVED_VACANT", msCLOSED, rsREMOVED_VACANT},
      {"INACTIVE", "HIDDEN", msINACTIVE, rsHIDDEN},
      {"open", "active", -1, -1},
      {"", "LOSER", -1, rsLOSER},
  };
  for (const Case& c : cases) {
    json value = MarketBook();
    value["status"] = c.book_status;
    FirstRunner(value)["status"] = c.runner_status;
    const auto book = ParseBook(value);
    EXPECT_EQ(book->Status, c.book) << c.book_status;
    EXPECT_EQ(book->Runners[0]->Status, c.runner) << c.runner_status;
  }
}

// A strict member must be present and of the right kind; null is as bad as absent. The fixture is
// rebuilt for each name so that only one member is wrong at a time, otherwise an earlier fault
// could hide a member that is no longer checked.
TEST_F(MarketBookItemsTest, EachStrictMemberMissingOrMistypedFails) {
  for (const char* name :
       {"marketId", "isMarketDataDelayed", "status", "betDelay", "inplay", "numberOfWinners",
        "numberOfRunners", "numberOfActiveRunners", "totalMatched", "totalAvailable",
        "crossMatching", "version", "runners"}) {
    json missing = MarketBook();
    missing.erase(name);
    ExpectBookFails(missing, std::string("without ") + name);
    json null_member = MarketBook();
    null_member[name] = nullptr;
    ExpectBookFails(null_member, std::string("null ") + name);
  }
  json runners_object = MarketBook();
  runners_object["runners"] = json::object();
  ExpectBookFails(runners_object, "runners of an object");
  json flag_of_text = MarketBook();
  // Text is not converted to a flag, even when it spells one.
  flag_of_text["inplay"] = "true";
  ExpectBookFails(flag_of_text, "inplay of text");
  for (const char* name : {"selectionId", "status", "handicap"}) {
    json value = MarketBook();
    // The second runner is the damaged one, which shows that a fault in a later runner fails the
    // whole book and does not just drop that runner.
    value["runners"][1].erase(name);
    ExpectBookFails(value, std::string("runner without ") + name);
  }
  json runner_of_number = MarketBook();
  runner_of_number["runners"][1] = 5;
  ExpectBookFails(runner_of_number, "runner of a number");
}

TEST_F(MarketBookItemsTest, DefaultedMembersMayBeMissing) {
  json value = MarketBook();
  value.erase("lastMatchTime");
  FirstRunner(value).erase("lastPriceTraded");
  // A runner's totalMatched of the wrong kind falls back to 0, whereas the book's member of the
  // same name is strict. The text "100" is not converted to a number.
  FirstRunner(value)["totalMatched"] = "100";
  // The edits come first because this copies the first runner into a new array of one, which then
  // replaces "runners".
  value["runners"] = json::array({FirstRunner(value)});
  const auto book = ParseBook(value);
  EXPECT_EQ(book->LastMatchTime, "");
  ASSERT_EQ(book->Runners.size(), 1u);
  EXPECT_EQ(book->Runners[0]->LastPriceTraded, 0);
  EXPECT_EQ(book->Runners[0]->TotalMatched, 0);
}

// The depth limits both ladders for best offers and for all offers alike. A depth of 0 stands for
// 5 rungs, so 7 offers are cut to 5, while a depth of 3 cuts 10 offers to 3. Shorter ladders are
// not padded: depth 5 with 2 offers gives 2 rungs.
TEST_F(MarketBookItemsTest, LaddersCutToOwnersDepth) {
  struct Case {
    std::int32_t depth;
    int offers;
    std::size_t rungs;
  };
  const Case cases[] = {{0, 7, 5}, {3, 10, 3}, {5, 2, 2}, {0, 0, 0}, {10, 10, 10}};
  for (const TBFAPINGPriceOption option : {poEX_BEST_OFFERS, poEX_ALL_OFFERS}) {
    for (const Case& c : cases) {
      // PriceData is a set of bits, with the enum value as the bit's position, so the option has
      // to be shifted and not assigned directly.
      listing_.PriceData = 1u << option;
      listing_.BestPricesDepth = c.depth;
      json value = MarketBook();
      FirstRunner(value)["ex"]["availableToBack"] = Offers(c.offers);
      FirstRunner(value)["ex"]["availableToLay"] = Offers(c.offers);
      // Once offers are asked for, each runner needs an "ex" with both arrays. Empty arrays
      // satisfy that and give empty ladders.
      value["runners"][1]["ex"] = {{"availableToBack", json::array()},
                                   {"availableToLay", json::array()}};
      const auto book = ParseBook(value);
      const TBFRunnerBook& runner = *book->Runners[0];
      const std::string what =
          "depth " + std::to_string(c.depth) + ", offers " + std::to_string(c.offers);
      ASSERT_EQ(runner.AvailableToBack.size(), c.rungs) << what;
      ASSERT_EQ(runner.AvailableToLay.size(), c.rungs) << what;
      for (std::size_t i = 0; i < c.rungs; ++i) {
        // The rung at i = 1 was offered at 2.01 with size 2, so it must read exactly 20100 and
        // 20000.
        EXPECT_EQ(runner.AvailableToBack[i].Price, 20000 + 100 * static_cast<TMoney>(i)) << what;
        EXPECT_EQ(runner.AvailableToBack[i].Size, 10000 * static_cast<TMoney>(i + 1)) << what;
      }
      EXPECT_TRUE(book->Runners[1]->AvailableToBack.empty()) << what;
    }
  }
}

TEST_F(MarketBookItemsTest, LadderOfFixtureKeepsReplyOrder) {
  listing_.PriceData = 1u << poEX_BEST_OFFERS;
  json value = MarketBook();
  // The second runner has no "ex", which would fail the parse now that offers are requested.
  value["runners"].erase(1);
  const auto book = ParseBook(value);
  const TBFRunnerBook& runner = *book->Runners[0];
  ASSERT_EQ(runner.AvailableToBack.size(), 2u);
  EXPECT_EQ(runner.AvailableToBack[0].Price, 30000);
  // The back prices run downwards, 3.0 and then 2.98, so this order would be lost if the parser
  // sorted ladders by rising price.
  EXPECT_EQ(runner.AvailableToBack[1].Price, 29800);
  EXPECT_EQ(runner.AvailableToBack[1].Size, 55000);
  ASSERT_EQ(runner.AvailableToLay.size(), 1u);
  EXPECT_EQ(runner.AvailableToLay[0].Size, 20000);
}

// When the listing asks for offers, missing or malformed ones fail the book; they do not read as
// an empty ladder. Both sides are required, and a rung within the depth must be an object with a
// size. The extra traded bit does not relax this.
TEST_F(MarketBookItemsTest, OffersAskedForButUnusableFail) {
  listing_.PriceData = (1u << poEX_BEST_OFFERS) | (1u << poEX_TRADED);
  listing_.BestPricesDepth = 2;
  struct Case {
    const char* what;
    json ex;  // null: no "ex" member
  };
  const Case cases[] = {
      {"no ex", nullptr},
      {"ex of an array", json::array()},
      {"no availableToLay", {{"availableToBack", Offers(1)}}},
      {"no availableToBack", {{"availableToLay", Offers(1)}}},
      {"offers of an object", {{"availableToBack", json::object()}, {"availableToLay", Offers(1)}}},
      {"rung without size",
       {{"availableToBack", {{{"price", 2.0}}}}, {"availableToLay", Offers(1)}}},
      {"rung of a number", {{"availableToBack", {5}}, {"availableToLay", Offers(1)}}},
  };
  for (const Case& c : cases) {
    json value = MarketBook();
    value["runners"].erase(1);
    if (c.ex.is_null()) {
      FirstRunner(value).erase("ex");
    } else {
      FirstRunner(value)["ex"] = c.ex;
    }
    ExpectBookFails(value, c.what);
  }
}

// Only what is needed gets checked. With a depth of 1 the number 5 in second place is never
// reached, though the same value in first place fails in the test above.
TEST_F(MarketBookItemsTest, RungsBeyondDepthAndUnaskedExAreNotRead) {
  listing_.PriceData = 1u << poEX_BEST_OFFERS;
  listing_.BestPricesDepth = 1;
  json value = MarketBook();
  value["runners"].erase(1);
  FirstRunner(value)["ex"]["availableToBack"] = {{{"price", 2.0}, {"size", 1.0}}, 5};
  EXPECT_EQ(ParseBook(value)->Runners[0]->AvailableToBack.size(), 1u);

  // Neither of these bits asks for offers, so even an "ex" that is a plain number is ignored.
  listing_.PriceData = (1u << poSP_AVAILABLE) | (1u << poEX_TRADED);
  FirstRunner(value)["ex"] = 5;
  const auto book = ParseBook(value);
  EXPECT_TRUE(book->Runners[0]->AvailableToBack.empty());
  EXPECT_TRUE(book->Runners[0]->AvailableToLay.empty());
}

// The projection only switches the reading of orders on or off and does not filter them: with
// opEXECUTABLE both orders are kept, even the second, which has no status. Unlike offers, orders
// that are missing or not an array give an empty list without failing.
TEST_F(MarketBookItemsTest, OrdersReadOnlyWithOrderProjection) {
  struct Case {
    TBFAPINGOrderProjection projection;
    json orders;  // null: no "orders" member
    std::size_t count;
  };
  json two = MarketBook()["runners"][0]["orders"];
  two.push_back({{"betId", "31243"}, {"side", "BACK"}});
  const Case cases[] = {
      {opNone, two, 0},
      {opALL, two, 2},
      {opEXECUTABLE, two, 2},
      {opEXECUTION_COMPLETE, nullptr, 0},
      {opALL, json::object({{"betId", "1"}}), 0},
      {opALL, json::array({5}), 1},  // an order never fails: all defaults
  };
  for (const Case& c : cases) {
    listing_.OrderProjection = c.projection;
    json value = MarketBook();
    if (c.orders.is_null()) {
      FirstRunner(value).erase("orders");
    } else {
      FirstRunner(value)["orders"] = c.orders;
    }
    const auto book = ParseBook(value);
    const TBFRunnerBook& runner = *book->Runners[0];
    ASSERT_EQ(runner.Orders.size(), c.count) << c.orders.dump();
    // Orders have no owner, whereas the runner holding them points to the listing.
    for (const auto& order : runner.Orders) EXPECT_EQ(order->Owner, nullptr);
    if (c.count == 2) {
      EXPECT_EQ(runner.Orders[0]->Id, "31242");
      EXPECT_EQ(runner.Orders[0]->Side, osLAY);
      EXPECT_TRUE(runner.Orders[0]->Persist);
      EXPECT_EQ(runner.Orders[1]->Id, "31243");
      EXPECT_EQ(runner.Orders[1]->Side, osBACK);
    }
  }
}

// A runner's orders are the exchange's Order type, which names its amounts "avgPriceMatched",
// "price" and "size"; the names of the order listings' summaries are not its own.
TEST_F(MarketBookItemsTest, BookOrdersReadTheirOwnNames) {
  struct Case {
    const char* name;
    json members;
    TMoney price, size, average, matched;
  };
  // Each row mixes in one set of names and gives the expected price, size, average and matched
  // amounts. Members of the wrong kind read 0, so the text "3.05" is not converted. In the cleared
  // order row sizeSettled 1.0 does reach SizeMatched as 10000, while priceMatched leaves both
  // prices at 0.
  const Case cases[] = {
      {"own names",
       {{"price", 3.05}, {"size", 2.5}, {"avgPriceMatched", 3.1}, {"sizeMatched", 1.0}},
       30500,
       25000,
       31000,
       10000},
      {"current order names",
       {{"priceSize", {{"price", 3.05}, {"size", 2.5}}}, {"averagePriceMatched", 3.1}},
       0,
       0,
       0,
       0},
      {"cleared order names", {{"priceMatched", 3.1}, {"sizeSettled", 1.0}}, 0, 0, 0, 10000},
      {"own names of another kind",
       {{"price", "3.05"}, {"size", nullptr}, {"avgPriceMatched", true}},
       0,
       0,
       0,
       0},
      {"none", json::object(), 0, 0, 0, 0},
  };
  listing_.OrderProjection = opALL;
  for (const Case& c : cases) {
    json value = MarketBook();
    json order = {{"betId", "31242"}, {"side", "LAY"}};
    // The row's members are merged over the bet id and side, so those two stay readable in each
    // row and prove that the order itself was parsed.
    order.update(c.members);
    FirstRunner(value)["orders"] = json::array({order});
    const auto book = ParseBook(value);
    ASSERT_EQ(book->Runners[0]->Orders.size(), 1u) << c.name;
    const TBFBookOrder& read = *book->Runners[0]->Orders[0];
    EXPECT_EQ(read.Id, "31242") << c.name;
    EXPECT_EQ(read.Side, osLAY) << c.name;
    EXPECT_EQ(read.Price, c.price) << c.name;
    EXPECT_EQ(read.Size, c.size) << c.name;
    EXPECT_EQ(read.AvgPriceMatched, c.average) << c.name;
    EXPECT_EQ(read.SizeMatched, c.matched) << c.name;
  }
  // An amount money cannot hold is no order amount: the part fails rather than read 0.
  json value = MarketBook();
  // The projection is still opALL from above; without it the order would be skipped and nothing
  // would throw.
  FirstRunner(value)["orders"][0]["price"] = 1e300;
  ExpectBookFails(value, "price beyond money's range");
}

// Without a listing there are no request settings to consult, so the parser reads the runners'
// fixed fields and leaves ladders and orders empty, even though the reply has them.
TEST_F(MarketBookItemsTest, OwnerOtherThanListingReadsFixedFieldsOnly) {
  const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(MarketBook().dump());
  TBFMarketBook book(nullptr);
  book.Parse(doc->Value());
  ASSERT_EQ(book.Runners.size(), 2u);
  EXPECT_EQ(book.Runners[0]->Owner, nullptr);
  EXPECT_EQ(book.Runners[0]->SelectionId, 47972);
  EXPECT_TRUE(book.Runners[0]->AvailableToBack.empty());
  EXPECT_TRUE(book.Runners[0]->Orders.empty());
}

// Parse may be called again on a used book or runner, and the new content must replace the old,
// not add to it.
TEST_F(MarketBookItemsTest, ReparseReplacesRunnersAndLadders) {
  listing_.PriceData = 1u << poEX_ALL_OFFERS;
  listing_.OrderProjection = opALL;
  json value = MarketBook();
  value["runners"][1]["ex"] = {{"availableToBack", Offers(3)}, {"availableToLay", Offers(1)}};
  const auto book = ParseBook(value);
  // After this the former second runner is at index 0, so the next parse should leave one runner,
  // 58805, with its back ladder down from 3 rungs to 1.
  value["runners"].erase(0);
  value["runners"][0]["ex"]["availableToBack"] = Offers(1);
  doc_ = TBFJSON::Parse(value.dump());
  book->Parse(doc_->Value());
  ASSERT_EQ(book->Runners.size(), 1u);
  EXPECT_EQ(book->Runners[0]->SelectionId, 58805);
  EXPECT_EQ(book->Runners[0]->AvailableToBack.size(), 1u);

  // A runner read again after the offers were dropped from the request keeps no stale ladder.
  TBFRunnerBook& runner = *book->Runners[0];
  listing_.PriceData = 0;
  // Parses the runner alone, so the reference taken from the book stays valid; parsing the book
  // again would replace its runners.
  runner.Parse(doc_->Value()["runners"].at(0).value());
  EXPECT_TRUE(runner.AvailableToBack.empty());
  EXPECT_TRUE(runner.AvailableToLay.empty());
  ASSERT_EQ(runner.Orders.size(), 0u);
  value["runners"][0]["orders"] = MarketBook()["runners"][0]["orders"];
  doc_ = TBFJSON::Parse(value.dump());
  runner.Parse(doc_->Value()["runners"].at(0).value());
  ASSERT_EQ(runner.Orders.size(), 1u);
  // Passing no value stands for a missing "orders" member and must clear the order read just
  // before.
  runner.ParseOrders(std::nullopt);
  EXPECT_TRUE(runner.Orders.empty());
}

}  // namespace
}  // namespace varnel
