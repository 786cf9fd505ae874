/*
 * Maps an item kind to a newly allocated object of the matching result class. The switch picks
 * only the concrete type: each branch passes the same owner pointer on to the constructor and
 * hands the object back as a TBFResultsItem.
 */
#include <memory>

#include "exchange/bf_account_items.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_execution_report.h"
#include "exchange/bf_market_book_items.h"
#include "exchange/bf_order_items.h"
#include "exchange/bf_results_item.h"

namespace varnel {

// The caller owns the item and deletes it through the base class, so TBFResultsItem needs a
// virtual destructor.
std::unique_ptr<TBFResultsItem> CreateResultsItem(TBFItemKind kind, TBFOperation* owner) {
  switch (kind) {
    case ikCompetition:
      return std::make_unique<TBFCompetition>(owner);
    case ikCountry:
      return std::make_unique<TBFCountry>(owner);
    case ikCurrentOrder:
      return std::make_unique<TBFCurrentOrder>(owner);
    case ikClearedOrder:
      return std::make_unique<TBFClearedOrder>(owner);
    case ikEvent:
      return std::make_unique<TBFEvent>(owner);
    case ikEventType:
      return std::make_unique<TBFEventType>(owner);
    case ikMarketBook:
      return std::make_unique<TBFMarketBook>(owner);
    case ikMarket:
      return std::make_unique<TBFMarket>(owner);
    case ikMarketType:
      return std::make_unique<TBFMarketType>(owner);
    case ikVenue:
      return std::make_unique<TBFVenue>(owner);
    case ikOrderExecutionReport:
      return std::make_unique<TBFOrderExecutionReport>(owner);
    case ikAccountDetails:
      return std::make_unique<TBFAccountDetails>(owner);
    case ikAccountFunds:
      return std::make_unique<TBFAccountFunds>(owner);
    // Sharing the body with default means a kind with no case of its own also yields a base item,
    // not a null pointer.
    case ikResultsItem:
    default:
      // The base class reads nothing: the bot has no use for the replies of
      // listMarketProfitAndLoss, listTimeRanges, getAccountStatement and listCurrencyRates.
      return std::make_unique<TBFResultsItem>(owner);
  }
}

}  // namespace varnel
