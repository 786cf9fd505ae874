// TBotLay207: the lay strategy. It lists the events of the bot's sport that have markets of the
// bot's market type starting within its selection window, reads their market catalogue, and walks
// the markets one by one, placing the bot's lay orders on each market whose event has no order of
// this bot yet and was not laid earlier in the walk, for as many events as the bot's allocation
// allows in a round; when the list is worked off it lists afresh. Every hour it asks for the settled results of its placed orders,
// stores them and cleans up stale orders. A listing that fails is said on standard error.
//
// Owns its three listing operations. Main thread only: the round and the hourly task run inside
// the bot's cycle, the listing handlers inside their operations' completions.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "bot/comma_events.h"
#include "bot/varnel_bot.h"
#include "exchange/bf_listing_kinds.h"

namespace varnel {

// Orders two markets by their events' ids as byte strings.
std::int32_t CompareMarketsByEvent(TBFResultsItem* first, TBFResultsItem* second);

class TBotLay207 : public TVarnel {
 public:
  TBotLay207(std::int32_t bot_id, const std::string& market, const std::string& sport,
             std::int16_t wallet, const std::string& name);
  // Frees the listing operations first (their late replies are dropped), then the bot.
  ~TBotLay207() override;

  void Start() override;
  void HourlyTask() override;
  void RunRound() override;
  void RequestMarkets();

  void OnEventsListed(TBFOperation* sender);
  void OnMarketsListed(TBFOperation* sender);
  void OnClearedOrders(TBFOperation* sender);
  std::string JoinMarketEventIds(const std::string& separator) const;
  // "Bot #<id> <duty>": where a failed request of the strategy is said.
  std::string Where(const char* duty) const;
  // Starts a listing; one that cannot start is said at once under `duty`.
  void StartListing(TBFOperation& listing, const char* duty);
  // A fresh settlement listing in ClearedOp; one still out is dropped with its late answer.
  void NewSettlementListing();

  std::unique_ptr<TBFOperation> EventsOp;
  std::unique_ptr<TBFListMarket> MarketsOp;
  std::int32_t MarketIndex = 0;
  // The events the walk of the current market list has laid (or begun to), in lower case; with
  // the orders loaded with the list, the events that count as bet. Emptied by each new list.
  std::set<std::string> EventsLaidInWalk;
  // Listed events that are never laid, since their orders could not be loaded.
  TCommaEvents CommaEvents;
  std::unique_ptr<TBFListClearedOrders> ClearedOp;
};

}  // namespace varnel
