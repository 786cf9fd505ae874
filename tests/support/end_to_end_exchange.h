// The fake exchange playing a small world of markets for tests that run the real bot program as a
// child process: the events and market catalogue it lists, its answers to orders, the settled
// orders it reports, the balance, and a switch that makes it fail every API call for a while.
//
// Answers follow the exchange's wire format closely enough that the program cannot tell the
// difference. Orders and balance requests are stamped with the time they arrived, so that a test
// can check retry delays and request rates. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_exchange.h"

namespace varnel::testing {

// The JSON-RPC method names the bot uses.
inline constexpr char kListEvents[] = "SportsAPING/v1.0/listEvents";
inline constexpr char kListMarketCatalogue[] = "SportsAPING/v1.0/listMarketCatalogue";
inline constexpr char kPlaceOrders[] = "SportsAPING/v1.0/placeOrders";
inline constexpr char kListClearedOrders[] = "SportsAPING/v1.0/listClearedOrders";
inline constexpr char kListCurrentOrders[] = "SportsAPING/v1.0/listCurrentOrders";
inline constexpr char kGetAccountFunds[] = "AccountAPING/v1.0/getAccountFunds";
inline constexpr char kGetAccountDetails[] = "AccountAPING/v1.0/getAccountDetails";

// One market of one event, as listEvents and listMarketCatalogue describe it.
struct EndToEndMarket {
  std::string event_id;
  std::string event_name;
  std::string market_id;
  std::string market_type;  // MATCH_ODDS, OVER_UNDER_25, ...
  std::string start_time;   // "yyyy-mm-ddThh:mm:ss.000Z", also the event's open date
  std::vector<std::pair<std::int64_t, std::string>> runners;  // selection id and name, in order
};

// One placeOrders call as it arrived.
struct EndToEndOrder {
  std::chrono::steady_clock::time_point at;
  std::string market_id;
  std::string customer_ref;
  std::string customer_order_ref;  // the instruction's own reference, kept with the bet
  nlohmann::json instruction;      // the first (only) instruction
  int attempt = 0;                 // 1 for the first call with this customer reference
};

// "yyyy-mm-ddThh:mm:ss" of the UTC time `offset` from now, truncated to `unit` (seconds: whole
// seconds; hours: whole hours).
std::string UtcText(std::chrono::seconds offset,
                    std::chrono::seconds unit = std::chrono::seconds(1));

class EndToEndExchange {
 public:
  // The instruction report that answers an order; see Placed and Refused.
  using OrderAnswer = std::function<nlohmann::json(const EndToEndOrder&)>;

  // Credentials and key the fake accepts.
  EndToEndExchange(const std::string& user, const std::string& password,
                   const std::string& app_key);
  // Releases held orders before the server's threads are joined.
  ~EndToEndExchange();

  FakeExchange& Fake() { return fake_; }
  std::string Host() const { return fake_.Host(); }

  void AddMarket(EndToEndMarket market);
  // The event and its markets are no longer listed.
  void RemoveEvent(const std::string& event_id);
  // Orders are placed with bet ids counted from 31242 unless this answers otherwise.
  void SetOrderAnswer(OrderAnswer answer);
  // What listClearedOrders reports for `bet_id`. A placed bet that is cleared is no longer listed
  // by listCurrentOrders, and its summary gets the bet's customerOrderRef unless it names one.
  void SetCleared(const std::string& bet_id, nlohmann::json cleared_order);
  // While held, an order is recorded as it arrives but placed and answered only once released
  // (the destructor releases too): the program can end while the exchange still holds its orders.
  void HoldOrders();
  void ReleaseOrders();
  // Lets the orders held now go without placing them, as orders that never reached the exchange
  // (their connections are closed unanswered); orders that arrive later are placed as usual.
  void DropHeldOrders();
  // While set, an order is placed as usual but its connection is closed instead of answered.
  void DropOrderReplies(bool drop);
  // While set, an order is placed or refused as usual, but answered with what this makes of it: a
  // report that cannot say whether the order was placed, a reply without its result.
  using OrderReply = std::function<Reply(const Call& call, const EndToEndOrder& order)>;
  void SetOrderReply(OrderReply reply);
  void SetAvailable(double available);
  // While set, every call of `method` is refused with the exchange's `error_code`; an empty code
  // answers as usual again. For the listings (events, catalogue, current and cleared orders).
  void RefuseMethod(const std::string& method, const std::string& error_code);
  // The exchange holds a bet the program did not place here (one a previous installation of the
  // test placed): listCurrentOrders lists `current_order` until the bet is cleared.
  void HoldBet(nlohmann::json current_order);
  // While down, the betting API answers HTTP 503 and the account API the exchange's
  // UNEXPECTED_ERROR; the identity service stays up.
  void SetDown(bool down);

  // A placeOrders result that placed the order under `bet_id`.
  static nlohmann::json Placed(const EndToEndOrder& order, const std::string& bet_id);
  // A placeOrders result refusing the order.
  static nlohmann::json Refused(const EndToEndOrder& order, const std::string& error_code,
                                const std::string& instruction_error_code);
  // A placeOrders result with status TIMEOUT for the report and its instruction: the exchange's
  // answer when it cannot say whether it placed the order.
  static nlohmann::json TimedOut(const EndToEndOrder& order);

  std::vector<EndToEndOrder> Orders() const;
  // The bet id each customer reference was placed under (the last success).
  std::map<std::string, std::string> BetIds() const;
  std::vector<std::chrono::steady_clock::time_point> FundsRequests() const;
  // Calls of a JSON-RPC method, or of "login"/"logout"/"keepAlive", recorded so far.
  std::vector<Call> CallsOf(const std::string& method) const;
  std::size_t CountOf(const std::string& method) const { return CallsOf(method).size(); }
  // Waits until `method` has been called at least `count` times.
  bool WaitForCount(const std::string& method, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  Reply ListEvents(const Call& call);
  Reply ListMarkets(const Call& call);
  Reply PlaceOrders(const Call& call);
  Reply ListCleared(const Call& call);
  Reply ListCurrent(const Call& call);
  Reply Funds(const Call& call);
  bool Down() const;

  mutable std::mutex lock_;
  std::vector<EndToEndMarket> markets_;            // guarded by lock_
  OrderAnswer answer_;                             // guarded by lock_
  std::map<std::string, nlohmann::json> cleared_;  // guarded by lock_
  double available_ = 10000.0;                     // guarded by lock_
  bool down_ = false;                              // guarded by lock_
  std::map<std::string, std::string> refused_;     // method to error code, guarded by lock_
  std::vector<EndToEndOrder> orders_;              // guarded by lock_
  std::map<std::string, std::string> bet_ids_;     // guarded by lock_
  std::vector<nlohmann::json> placed_;             // current order summaries, guarded by lock_
  bool holding_orders_ = false;                    // guarded by lock_
  std::size_t dropped_before_ = 0;  // orders_ index below which held orders go unplaced, lock_
  bool dropping_replies_ = false;                  // guarded by lock_
  OrderReply order_reply_;                         // guarded by lock_
  std::condition_variable orders_released_;
  std::map<std::string, int> attempts_;                       // guarded by lock_
  std::int64_t next_bet_id_ = 31242;                          // guarded by lock_
  std::vector<std::chrono::steady_clock::time_point> funds_;  // guarded by lock_
  FakeExchange fake_;  // last: its threads call the handlers, which use everything above
};

// Waits for `rounds` more market listings, failing the test when they do not come: an order the
// bot would lay again has gone out by then.
void WaitForListingRounds(const EndToEndExchange& exchange, std::size_t rounds);

}  // namespace varnel::testing
