// The seed bot 1 (soccer, OVER_UNDER_15, two parameter rows) as the end-to-end tests run it: the
// bot that lays both runners of every market it is given, so that each market makes two orders.
#pragma once

#include <string>
#include <vector>

#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"

namespace varnel::testing {

inline constexpr char kSeedBotOneStartLine[] = "Bot #1 1Soccer_OVER_UNDER_15 started\n";
inline const std::vector<std::string> kSeedBotOneArgs = {"-b", "1"};

// A market of the bot's type whose event starts two hours from now.
EndToEndMarket SeedBotOneMarket(const std::string& event_id, const std::string& market_id);

// Starts the bot while the exchange holds every order, waits until it holds both of the first
// market's, and kills the bot: the two orders stay stored and unanswered, the exchange still
// holding them. Returns false (the test has failed, with the bot's output) when it got no further.
bool KillWhileTheExchangeHoldsTheOrders(EndToEndExchange& exchange, const EndToEndConfig& config,
                                        const EndToEndStore& store);

// Makes bot 1's heartbeat an hour older, on the store's clock and in local time, as a killed
// process's is after long enough: free for the next start to claim.
void AgeBotOneHeartbeat(const EndToEndStore& store);

// Claims bot 1's row as another process would, writing its own times and mark, as soon as its
// heartbeat is four run intervals old on the store's clock: well past the two after which a claim
// is allowed. False when that never came.
bool ClaimBotOneOnceStale(const EndToEndStore& store);

// Stores bot 1's placed lay bet `bet_id` (odds 3, size 5, profit 0) on runner 47972 of event
// `event_id`, whose market started 13 hours ago: past a clean-up delay of 12 hours, its row still
// without profit.
void StoreStalePlacedBet(const EndToEndStore& store, const std::string& event_id,
                         const std::string& bet_id);

}  // namespace varnel::testing
