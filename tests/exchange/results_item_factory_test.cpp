/*
 * Asks CreateResultsItem for one item of each listed kind, with the same operation as owner, and
 * checks that the object has exactly the expected class, points back to that operation and starts
 * with an empty Id.
 */
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "exchange/bf_account_items.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_execution_report.h"
#include "exchange/bf_market_book_items.h"
#include "exchange/bf_operation.h"
#include "exchange/bf_order_items.h"
#include "exchange/bf_results_item.h"

namespace varnel {
namespace {

TEST(CreateResultsItemTest, MakesTheClassOfEachKindWithItsOwner) {
  struct Case {
    TBFItemKind kind;
    // A reference, because std::type_info cannot be copied; typeid objects live until the program
    // ends, so it never dangles.
    const std::type_info& type;
  };
  const Case cases[] = {
      {ikResultsItem, typeid(TBFResultsItem)},
      {ikCompetition, typeid(TBFCompetition)},
      {ikCountry, typeid(TBFCountry)},
      {ikCurrentOrder, typeid(TBFCurrentOrder)},
      {ikClearedOrder, typeid(TBFClearedOrder)},
      {ikEvent, typeid(TBFEvent)},
      {ikEventType, typeid(TBFEventType)},
      {ikMarketBook, typeid(TBFMarketBook)},
      {ikMarket, typeid(TBFMarket)},
      {ikMarketType, typeid(TBFMarketType)},
      {ikVenue, typeid(TBFVenue)},
      {ikOrderExecutionReport, typeid(TBFOrderExecutionReport)},
      {ikAccountDetails, typeid(TBFAccountDetails)},
      {ikAccountFunds, typeid(TBFAccountFunds)},
  };
  TBFOperation operation(bfboListMarketCatalogue);
  TBFOperation* const owner = &operation;
  for (const Case& c : cases) {
    const std::unique_ptr<TBFResultsItem> item = CreateResultsItem(c.kind, owner);
    // Stops the test here on null, since the next line dereferences the pointer.
    ASSERT_NE(item, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic class, so a plain base item
    // returned for a derived kind fails the comparison.
    const TBFResultsItem& held = *item;
    EXPECT_EQ(typeid(held), c.type) << c.kind;
    EXPECT_EQ(item->Owner, owner);
    EXPECT_EQ(item->Id, "");
  }
}

}  // namespace
}  // namespace varnel
