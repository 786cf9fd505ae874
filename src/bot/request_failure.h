// A failed exchange request of the running bot, said in one line: a listing, a lookup or the
// wallet's funds that fail quietly leave the bot never betting or never recording, and its
// operator would never learn why.
//
// Any thread that may read the operation (in practice the main thread, in its done handler).
#pragma once

#include <string>
#include <string_view>

namespace varnel {

class TBFOperation;

// The operation's name and what the exchange or the network said: "listMarketCatalogue failed:
// <error>". REQUIRES: `op` has ended its run.
std::string FailedRequestText(const TBFOperation& op);

// Reports FailedRequestText(op) through the error reporter under `where` ("Bot #3 market
// catalogue"), so the same failure is said at most once a minute.
void ReportFailedRequest(std::string_view where, const TBFOperation& op);

}  // namespace varnel
