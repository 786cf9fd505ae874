/*
 * Checks how elements of the cleared and current order listings become order items. Most of the
 * work goes through two sample elements: a test changes some members, the result is written out
 * and read again as a TBFJSON document, and an item's Parse fills the fields that are compared.
 * Money is expected as whole ten-thousandths, so 3.05 becomes 30500. A missing or mistyped member
 * leaves a default, while a needed date that is malformed or an amount out of range throws. The
 * tests share only the constant samples and can run in any order.
 */
#include "exchange/bf_order_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/date_time.h"
#include "exchange/bf_json.h"

namespace varnel {
namespace {

using nlohmann::json;

// One element of a listClearedOrders reply.
constexpr const char* kCleared =
    R"({"eventTypeId":"1","eventId":"30001","marketId":"1.234","selectionId":47972,)"
    R"("handicap":0.0,"betId":"31242","placedDate":"2026-12-17T18:00:00.000Z",)"
    R"("persistenceType":"PERSIST","orderType":"LIMIT","side":"LAY","betOutcome":"WON",)"
    R"("priceRequested":3.05,"settledDate":"2026-12-17T21:50:00.000Z",)"
    R"("lastMatchedDate":"2026-12-17T18:00:01.000Z","betCount":1,"priceMatched":3.05,)"
    R"("priceReduced":false,"sizeSettled":2.5,"profit":2.5})";

// One element of a listCurrentOrders reply.
constexpr const char* kCurrent =
    R"({"betId":"31243","marketId":"1.234","selectionId":47972,"handicap":0.0,)"
    R"("priceSize":{"price":3.05,"size":2.0},"bspLiability":0.0,"side":"LAY",)"
    R"("status":"EXECUTION_COMPLETE","persistenceType":"LAPSE","orderType":"LIMIT",)"
    R"("placedDate":"2026-12-17T18:00:00.000Z","matchedDate":"2026-12-17T18:00:02.000Z",)"
    R"("averagePriceMatched":3.0,"sizeMatched":1.5,"sizeRemaining":0.25,"sizeLapsed":0.1,)"
    R"("sizeCancelled":0.15,"sizeVoided":0.0,"regulatorCode":"GAMBLING COMMISSION",)"
    R"("customerOrderRef":"new_0000000000001"})";

// `base` with the members of `patch` replaced, added, or removed where the patch holds null.
std::unique_ptr<TBFJSON> Patched(const char* base, const json& patch) {
  json value = json::parse(base);
  // A merge patch goes into nested objects: {"priceSize": {"price": null}} removes the price and
  // keeps the size. Since null means removal, the nullptr cases in the tables that come through
  // here test an absent member, not a JSON null.
  value.merge_patch(patch);
  std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(value.dump());
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_NE(doc, nullptr);
  return doc;
}

// The document is destroyed on return while the item lives on, so the fields the tests read must
// not point into the JSON. The item has no owner, which Parse has to cope with.
template <class Item>
std::unique_ptr<Item> Parsed(const char* base, const json& patch) {
  const std::unique_ptr<TBFJSON> doc = Patched(base, patch);
  auto item = std::make_unique<Item>(nullptr);
  item->Parse(doc->Value());
  return item;
}

TEST(TBFClearedOrderTest, ReadsListClearedOrdersElement) {
  const auto order = Parsed<TBFClearedOrder>(kCleared, json::object());
  EXPECT_EQ(order->Id, "31242");
  EXPECT_EQ(order->MarketId, "1.234");
  EXPECT_EQ(order->SelectionId, 47972);
  // The placed date stays the text that was sent, fraction included, whereas the matched date
  // below is converted and loses its fraction.
  EXPECT_EQ(order->PlacedDate, "2026-12-17T18:00:00.000Z");
  EXPECT_TRUE(order->Persist);
  EXPECT_EQ(order->Side, osLAY);
  // The sample has no sizeCancelled member, so this is the default.
  EXPECT_EQ(order->SizeCancelled, 0);
  EXPECT_EQ(order->AvgPriceMatched, 30500);
  // The sample has no sizeMatched either; the value comes from sizeSettled, 2.5.
  EXPECT_EQ(order->SizeMatched, 25000);
  EXPECT_EQ(order->MatchedDate, ISOToDateTime("2026-12-17T18:00:01"));
  EXPECT_EQ(order->EventId, "30001");
  EXPECT_TRUE(order->Won);
  EXPECT_EQ(order->Profit, 25000);
  EXPECT_EQ(order->CustomerOrderRef, "");  // placed without one
}

TEST(TBFOrderTest, BothListingsReadTheOrdersOwnReference) {
  const json with_ref = {{"customerOrderRef", " new_0000000000007 "}};
  EXPECT_EQ(Parsed<TBFCurrentOrder>(kCurrent, json::object())->CustomerOrderRef,
            "new_0000000000001");
  EXPECT_EQ(Parsed<TBFCurrentOrder>(kCurrent, with_ref)->CustomerOrderRef, "new_0000000000007");
  EXPECT_EQ(Parsed<TBFClearedOrder>(kCleared, with_ref)->CustomerOrderRef, "new_0000000000007");
  // A reference that is a number is not turned into text: 17 reads as empty, not as "17".
  EXPECT_EQ(Parsed<TBFClearedOrder>(kCleared, {{"customerOrderRef", 17}})->CustomerOrderRef, "");
}

TEST(TBFCurrentOrderTest, ReadsListCurrentOrdersElement) {
  const auto order = Parsed<TBFCurrentOrder>(kCurrent, json::object());
  EXPECT_EQ(order->Id, "31243");
  EXPECT_FALSE(order->Persist);
  // The average matched price of 3.0 and the asked price of 3.05 are separate members and must not
  // be mixed up.
  EXPECT_EQ(order->AvgPriceMatched, 30000);
  EXPECT_EQ(order->SizeMatched, 15000);
  EXPECT_EQ(order->MatchedDate, ISOToDateTime("2026-12-17T18:00:02"));
  // 0.15 has no exact binary form, so this also shows that the scaled amount comes out as a whole
  // 1500.
  EXPECT_EQ(order->SizeCancelled, 1500);
  EXPECT_EQ(order->Price, 30500);
  EXPECT_EQ(order->Size, 20000);
  EXPECT_TRUE(order->Complete);
  EXPECT_EQ(order->SizeRemaining, 2500);
  EXPECT_EQ(order->SizeLapsed, 1000);
  EXPECT_EQ(order->SizeVoided, 0);
}

TEST(TBFOrderTest, MatchedSizeAndDateFollowMemberFallbacks) {
  struct Case {
    const char* name;
    const char* base;
    json patch;
    TMoney size_matched;
    TDateTime matched_date;
  };
  const TDateTime last = ISOToDateTime("2026-12-17T18:00:01");
  const TDateTime own = ISOToDateTime("2026-12-17T18:00:05");
  // The size comes from sizeMatched if that is a number, else from sizeSettled. The date comes
  // from matchedDate if that is text, else from lastMatchedDate. It is read only when the size is
  // not zero; otherwise it is 0 and even "bad" does no harm. A matched order without a date gets
  // EmptyDate().
  const Case cases[] = {
      {"settled size, last matched date", kCleared, json::object(), 25000, last},
      {"matchedDate wins", kCleared, {{"matchedDate", "2026-12-17T18:00:05.123Z"}}, 25000, own},
      {"matchedDate of no text", kCleared, {{"matchedDate", 5}}, 25000, last},
      {"date trimmed and cut",
       kCleared,
       {{"lastMatchedDate", " 2026-12-17T18:00:05Zjunk"}},
       25000,
       own},
      {"no date member", kCleared, {{"lastMatchedDate", nullptr}}, 25000, EmptyDate()},
      {"settled 0, bad date unread",
       kCleared,
       {{"sizeSettled", 0}, {"lastMatchedDate", "bad"}},
       0,
       0},
      {"no size, bad date unread",
       kCleared,
       {{"sizeSettled", nullptr}, {"matchedDate", "bad"}},
       0,
       0},
      {"sizeMatched wins", kCleared, {{"sizeMatched", 1.5}}, 15000, last},
      {"sizeMatched of text", kCleared, {{"sizeMatched", "1.5"}}, 25000, last},
      {"current order, matchedDate", kCurrent, json::object(), 15000,
       ISOToDateTime("2026-12-17T18:00:02")},
      {"current order, nothing matched", kCurrent, {{"sizeMatched", 0.0}}, 0, 0},
  };
  for (const Case& c : cases) {
    // The common base class is parsed directly, since both listings share these rules.
    const auto order = Parsed<TBFOrder>(c.base, c.patch);
    EXPECT_EQ(order->SizeMatched, c.size_matched) << c.name;
    EXPECT_EQ(order->MatchedDate, c.matched_date) << c.name;
  }
}

TEST(TBFOrderTest, MalformedMatchedDateOfMatchedOrderFails) {
  // The settled size of 2.5 is left in place, so the order counts as matched and its date has to
  // be read. The same kind of text is ignored when nothing was matched.
  const std::unique_ptr<TBFJSON> doc = Patched(kCleared, {{"lastMatchedDate", "2026-12-xx"}});
  TBFClearedOrder order(nullptr);
  EXPECT_THROW(order.Parse(doc->Value()), EConvertError);
}

TEST(TBFOrderTest, MoneyBeyondRangeFails) {
  // Scaled by 10000 this is far beyond what a money field can hold. The parse has to fail rather
  // than store a wrong amount.
  const std::unique_ptr<TBFJSON> doc = Patched(kCleared, {{"sizeCancelled", 1e300}});
  TBFClearedOrder order(nullptr);
  EXPECT_THROW(order.Parse(doc->Value()), EJSONError);
}

TEST(TBFOrderTest, AveragePriceFromPriceMatchedElseAveragePriceMatched) {
  struct Case {
    const char* base;
    json patch;
    TMoney expected;
  };
  // priceMatched wins when it is a number. As the text "3.05" it is passed over and
  // averagePriceMatched gives 20000; with neither there the price is 0.
  const Case cases[] = {
      {kCleared, json::object(), 30500},
      {kCleared, {{"averagePriceMatched", 2.0}}, 30500},
      {kCleared, {{"priceMatched", "3.05"}, {"averagePriceMatched", 2.0}}, 20000},
      {kCleared, {{"priceMatched", nullptr}}, 0},
      {kCurrent, json::object(), 30000},
      {kCurrent, {{"averagePriceMatched", nullptr}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed<TBFOrder>(c.base, c.patch)->AvgPriceMatched, c.expected) << c.patch.dump();
  }
}

TEST(TBFOrderTest, SideAndPersistenceFromExactTexts) {
  struct Case {
    json patch;
    TBFAPINGPriceSide side;
    bool persist;
  };
  // These texts are compared as they are, with case and blanks counting, unlike the ids, which are
  // trimmed. An unknown side becomes osNone and is not guessed, and anything but "PERSIST" is not
  // persistent.
  const Case cases[] = {
      {json::object(), osLAY, true},
      {{{"side", "BACK"}}, osBACK, true},
      {{{"side", "lay"}, {"persistenceType", "LAPSE"}}, osNone, false},
      {{{"side", " LAY"}, {"persistenceType", "PERSIST "}}, osNone, false},
      {{{"side", nullptr}, {"persistenceType", nullptr}}, osNone, false},
      {{{"side", 1}, {"persistenceType", "persist"}}, osNone, false},
      {{{"persistenceType", "MARKET_ON_CLOSE"}}, osLAY, false},
  };
  for (const Case& c : cases) {
    const auto order = Parsed<TBFOrder>(kCleared, c.patch);
    EXPECT_EQ(order->Side, c.side) << c.patch.dump();
    EXPECT_EQ(order->Persist, c.persist) << c.patch.dump();
  }
}

// A selection id is read only when it is a whole number that fits its field: of a larger one the
// low 32 bits would name another selection.
TEST(TBFOrderTest, ASelectionIdThatDoesNotFitItsFieldCannotBeRead) {
  const struct {
    json selection;  // discarded: the member is absent
    std::int32_t id;
    // Needed beside the id because an id that could not be read is stored as 0, which by itself
    // does not say that the read failed.
    bool known;
  } cases[] = {
      {47972, 47972, true},
      {2147483647, 2147483647, true},
      {4294979641LL, 0, false},  // 2^32 + 12345
      {-4294967295LL, 0, false},
      {47972.5, 0, false},
      {"47972", 0, false},
      {nullptr, 0, false},
      {json(json::value_t::discarded), 0, false},
  };
  // The element is built here without Patched, because a merge patch would remove a null member.
  // This way a real JSON null and an absent member are two separate cases.
  for (const auto& c : cases) {
    json order = json::parse(kCurrent);
    if (c.selection.is_discarded()) {
      order.erase("selectionId");
    } else {
      order["selectionId"] = c.selection;
    }
    const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(order.dump());
    ASSERT_NE(doc, nullptr);
    // The same element goes to both classes, so neither may read the selection by a looser rule
    // than the other.
    for (const bool cleared : {false, true}) {
      std::unique_ptr<TBFOrder> item;
      if (cleared) {
        item = std::make_unique<TBFClearedOrder>(nullptr);
      } else {
        item = std::make_unique<TBFCurrentOrder>(nullptr);
      }
      item->Parse(doc->Value());
      EXPECT_EQ(item->SelectionId, c.id) << order.dump();
      EXPECT_EQ(item->SelectionIdKnown, c.known) << order.dump();
      // The bet id and the side of the sample can be read, so the text is empty exactly when the
      // selection is known.
      EXPECT_EQ(UnreadableIdentity(*item).empty(), c.known) << order.dump();
    }
  }
}

// A price asked that is there, whatever it holds, tells apart from a summary that leaves it out.
TEST(TBFClearedOrderTest, PriceRequestedGivenOrLeftOut) {
  // Given means only that the member is there. The text "3.05" cannot be read as a price but still
  // counts as given, and 0.00004 scales to 0.4 of a unit and is stored as 0. Only the absent
  // member counts as not given.
  const struct {
    json patch;
    TMoney price;
    bool given;
  } cases[] = {
      {json::object(), 30500, true},           {{{"priceRequested", 0}}, 0, true},
      {{{"priceRequested", -0.0}}, 0, true},   {{{"priceRequested", 0.00004}}, 0, true},
      {{{"priceRequested", "3.05"}}, 0, true}, {{{"priceRequested", nullptr}}, 0, false},
  };
  for (const auto& c : cases) {
    const auto order = Parsed<TBFClearedOrder>(kCleared, c.patch);
    EXPECT_EQ(order->PriceRequested, c.price) << c.patch.dump();
    EXPECT_EQ(order->PriceRequestedGiven, c.given) << c.patch.dump();
  }
}

// Without its bet id, selection or side an order cannot be told to be a given bet.
TEST(TBFOrderTest, UnreadableIdentityNamesWhatCannotBeRead) {
  // A bet id sent as a number is refused, not converted, and one of blanks is empty after
  // trimming. An empty answer means that all three parts of the identity could be read.
  const struct {
    json patch;
    std::string said;
  } cases[] = {
      {json::object(), ""},
      {{{"betId", 310000000001}}, "without a bet id that can be read"},
      {{{"betId", " "}}, "without a bet id that can be read"},
      {{{"betId", nullptr}}, "without a bet id that can be read"},
      {{{"selectionId", nullptr}}, "without a selection id that can be read"},
      {{{"side", "lay"}}, "without a side that can be read"},
      {{{"side", nullptr}}, "without a side that can be read"},
      {{{"side", "BACK"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnreadableIdentity(*Parsed<TBFCurrentOrder>(kCurrent, c.patch)), c.said)
        << c.patch.dump();
  }
}

TEST(TBFOrderTest, MissingOrMistypedMembersTakeDefaults) {
  // Each member here has the wrong type, except betOutcome, which the null removes. None of them
  // makes the parse throw; each field falls back on its own.
  const auto order = Parsed<TBFClearedOrder>(kCleared, {{"betId", 31242},
                                                        {"marketId", 1.234},
                                                        {"selectionId", "47972"},
                                                        {"placedDate", json::object()},
                                                        {"eventId", 30001},
                                                        {"profit", "2.5"},
                                                        {"betOutcome", nullptr}});
  EXPECT_EQ(order->Id, "");
  EXPECT_EQ(order->MarketId, "");
  EXPECT_EQ(order->SelectionId, 0);
  EXPECT_EQ(order->PlacedDate, "");
  EXPECT_EQ(order->EventId, "");
  EXPECT_EQ(order->Profit, 0);
  EXPECT_FALSE(order->Won);

  // Even an element with no members parses. Nothing was matched, so no date is looked for and
  // MatchedDate is 0.
  const std::unique_ptr<TBFJSON> empty = TBFJSON::Parse("{}");
  TBFCurrentOrder current(nullptr);
  current.Parse(empty->Value());
  EXPECT_EQ(current.Side, osNone);
  EXPECT_EQ(current.MatchedDate, 0);
  EXPECT_EQ(current.Price, 0);
  EXPECT_EQ(current.Size, 0);
  EXPECT_FALSE(current.Complete);
}

TEST(TBFOrderTest, TextsTrimmedExceptEventIdAndIdKeptOnceSet) {
  const std::unique_ptr<TBFJSON> doc =
      Patched(kCleared, {{"betId", " 31242\n"}, {"marketId", "\t1.234 "}, {"eventId", " 30001 "}});
  TBFClearedOrder order(nullptr);
  order.Parse(doc->Value());
  EXPECT_EQ(order.Id, "31242");
  EXPECT_EQ(order.MarketId, "1.234");
  // The event id keeps its blanks, so comparing it with a trimmed id would fail.
  EXPECT_EQ(order.EventId, " 30001 ");

  TBFClearedOrder keyed(nullptr);
  // An id set before the parse is kept, and the element's betId does not replace it.
  keyed.SetId("kept");
  keyed.Parse(doc->Value());
  EXPECT_EQ(keyed.Id, "kept");
}

TEST(TBFCurrentOrderTest, PriceSizeAndStatusVariants) {
  struct Case {
    json patch;
    TMoney price;
    TMoney size;
    bool complete;
  };
  // Only the exact text "EXECUTION_COMPLETE" counts as complete. A priceSize that is absent or not
  // an object gives 0 for both price and size; if just the price is missing, the size of 2.0 is
  // still read as 20000.
  const Case cases[] = {
      {{{"status", "EXECUTABLE"}}, 30500, 20000, false},
      {{{"status", "execution_complete"}}, 30500, 20000, false},
      {{{"priceSize", nullptr}}, 0, 0, true},
      {{{"priceSize", "3.05"}}, 0, 0, true},
      {{{"priceSize", {{"price", nullptr}}}}, 0, 20000, true},
  };
  for (const Case& c : cases) {
    const auto order = Parsed<TBFCurrentOrder>(kCurrent, c.patch);
    EXPECT_EQ(order->Price, c.price) << c.patch.dump();
    EXPECT_EQ(order->Size, c.size) << c.patch.dump();
    EXPECT_EQ(order->Complete, c.complete) << c.patch.dump();
  }
}

// The exchange settles a bet as "WON" or "LOST"; "WIN" is still taken as won. Other spellings
// are not the exchange's words and count as not won.
TEST(TBFClearedOrderTest, WonForTheExchangesWordsOnly) {
  // The whole text has to match: "WONDER" would pass a test of the beginning only, and " WON"
  // would pass if the text were trimmed. A number or an absent member counts as not won.
  const struct {
    json outcome;
    bool won;
  } cases[] = {
      {"WON", true},  {"WIN", true},   {"LOST", false},  {"LOSE", false},  {"won", false},
      {"win", false}, {" WON", false}, {"WON ", false},  {"PLACE", false}, {"WONDER", false},
      {"", false},    {1, false},      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed<TBFClearedOrder>(kCleared, {{"betOutcome", c.outcome}})->Won, c.won)
        << c.outcome.dump();
  }
}

}  // namespace
}  // namespace varnel
