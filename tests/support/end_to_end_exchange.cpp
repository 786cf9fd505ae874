/*
 * Plays the exchange for the bot. The constructor registers a handler for each method with fake_,
 * and the handlers answer from state that the test changes through the setters while the bot runs.
 * PlaceOrders records each attempt in orders_ and adds accepted bets to placed_, which ListCurrent
 * and ListCleared read back; an entry in cleared_ moves a bet from the first listing to the
 * second. lock_ guards this state and is released while a test's own callback runs.
 */
#include "support/end_to_end_exchange.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <thread>

namespace varnel::testing {

namespace {

using nlohmann::json;

// Both listings build the event here, so the bot sees the same event under ListEvents and
// ListMarkets.
json EventJson(const EndToEndMarket& market) {
  return json{{"id", market.event_id},
              {"name", market.event_name},
              {"countryCode", "GB"},
              {"timezone", "Europe/London"},
              {"openDate", market.start_time}};
}

// The first element of a filter's list member; empty when there is none.
std::string FirstOf(const json& params, const char* member) {
  // Missing members fall back to an empty object and an empty list, so a request without a filter
  // gives "" instead of an exception.
  const json filter = params.value("filter", json::object());
  const json list = filter.value(member, json::array());
  return list.is_array() && !list.empty() && list[0].is_string() ? list[0].get<std::string>() : "";
}

std::vector<std::string> ListOf(const json& params, const char* member) {
  const json filter = params.value("filter", json::object());
  std::vector<std::string> items;
  for (const json& item : filter.value(member, json::array())) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

// A top-level list member of the parameters (the order listings take their filters there).
std::vector<std::string> TopListOf(const json& params, const char* member) {
  std::vector<std::string> items;
  // A member that is not a list counts as no filter at all.
  const json list = params.value(member, json::array());
  if (!list.is_array()) return items;
  for (const json& item : list) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

// Whether `value` passes a list filter: an absent or empty list lets everything through.
bool Passes(const std::vector<std::string>& filter, const std::string& value) {
  // ListMarkets does not use this for its event ids: there an empty list matches nothing.
  return filter.empty() || std::find(filter.begin(), filter.end(), value) != filter.end();
}

// An amount of an instruction, which travels as decimal text or as a number; 0 when absent.
double AmountOf(const json& object, const char* member) {
  // "2.50" and 2.5 both give 2.5. Text that does not start with a number makes std::stod throw.
  if (!object.is_object() || !object.contains(member)) return 0.0;
  const json& value = object.at(member);
  if (value.is_number()) return value.get<double>();
  return value.is_string() ? std::stod(value.get<std::string>()) : 0.0;
}

// The betting methods fail at the HTTP level when the exchange is down; the two account methods
// answer with an UNEXPECTED_ERROR reply instead.
Reply Unavailable() {
  return Reply::Raw(JSONResponse("{\"error\":\"unavailable\"}", 503, "Service Unavailable"));
}

}  // namespace

// The offset is added first, then the time is cut down to a whole `unit`: with a unit of 60
// seconds, 12:34:56 becomes 12:34:00. The unit must not be zero. The text carries no zone mark, so
// callers that need one append it, as Placed does with ".000Z".
std::string UtcText(std::chrono::seconds offset, std::chrono::seconds unit) {
  const auto now = std::chrono::system_clock::now() + offset;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  seconds -= seconds % unit.count();
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

EndToEndExchange::EndToEndExchange(const std::string& user, const std::string& password,
                                   const std::string& app_key) {
  fake_.SetCredentials(user, password);
  fake_.SetAppKey(app_key);
  fake_.On(kListEvents, [this](const Call& call) { return ListEvents(call); });
  fake_.On(kListMarketCatalogue, [this](const Call& call) { return ListMarkets(call); });
  fake_.On(kPlaceOrders, [this](const Call& call) { return PlaceOrders(call); });
  fake_.On(kListClearedOrders, [this](const Call& call) { return ListCleared(call); });
  fake_.On(kListCurrentOrders, [this](const Call& call) { return ListCurrent(call); });
  fake_.On(kGetAccountFunds, [this](const Call& call) { return Funds(call); });
  fake_.On(kGetAccountDetails, [this](const Call&) {
    // Down() takes lock_ itself, so this handler must not hold it already.
    if (Down()) return Reply::Error("UNEXPECTED_ERROR");
    return Reply::Result(json{{"currencyCode", "GBP"},
                              {"firstName", "A"},
                              {"lastName", "B"},
                              {"localeCode", "en"},
                              {"region", "GBR"},
                              {"timezone", "GMT"},
                              {"discountRate", 0.0},
                              {"pointsBalance", 0},
                              {"countryCode", "GB"}});
  });
}

// A PlaceOrders handler may still be waiting for the release; without this it would stay blocked
// while the object is being destroyed.
EndToEndExchange::~EndToEndExchange() {
  ReleaseOrders();
}

// From now on PlaceOrders records an order and then waits, so a test can see it in Orders() while
// the bot has no answer yet.
void EndToEndExchange::HoldOrders() {
  std::lock_guard<std::mutex> guard(lock_);
  holding_orders_ = true;
}

// The flag changes under the lock, so a handler that is just about to sleep cannot miss the
// wake-up.
void EndToEndExchange::ReleaseOrders() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    holding_orders_ = false;
  }
  orders_released_.notify_all();
}

void EndToEndExchange::DropHeldOrders() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Marks the orders recorded so far by their count. With three recorded, indexes 0 to 2 are
    // below 3 and get an empty reply if they are still waiting, while the next order has index 3
    // and is answered as usual. A dropped order leaves no bet behind.
    dropped_before_ = orders_.size();
    holding_orders_ = false;
  }
  orders_released_.notify_all();
}

// Unlike DropHeldOrders, the order is carried out and its bet shows up in the listings; only the
// reply is lost.
void EndToEndExchange::DropOrderReplies(bool drop) {
  std::lock_guard<std::mutex> guard(lock_);
  dropping_replies_ = drop;
}

// The callback replaces just the reply: by then the bet has been recorded. An empty function
// brings back the usual report.
void EndToEndExchange::SetOrderReply(OrderReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  order_reply_ = std::move(reply);
}

void EndToEndExchange::AddMarket(EndToEndMarket market) {
  std::lock_guard<std::mutex> guard(lock_);
  markets_.push_back(std::move(market));
}

// Removes all markets of the event, which also takes it out of ListEvents, since events are
// derived from the markets.
void EndToEndExchange::RemoveEvent(const std::string& event_id) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(markets_, [&](const EndToEndMarket& m) { return m.event_id == event_id; });
}

// The callback decides the report and so whether a bet exists. An empty function, or a null result
// from it, means the order is accepted with the next bet id.
void EndToEndExchange::SetOrderAnswer(OrderAnswer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_ = std::move(answer);
}

// Setting the same bet again replaces its entry. From then on ListCurrent leaves the bet out.
void EndToEndExchange::SetCleared(const std::string& bet_id, json cleared_order) {
  std::lock_guard<std::mutex> guard(lock_);
  cleared_[bet_id] = std::move(cleared_order);
}

void EndToEndExchange::SetAvailable(double available) {
  std::lock_guard<std::mutex> guard(lock_);
  available_ = available;
}

// Orders already waiting in PlaceOrders are not affected, because they passed the check for this
// flag before they began to wait.
void EndToEndExchange::SetDown(bool down) {
  std::lock_guard<std::mutex> guard(lock_);
  down_ = down;
}

bool EndToEndExchange::Down() const {
  std::lock_guard<std::mutex> guard(lock_);
  return down_;
}

// Describes a bet that was accepted but not matched yet, so both matched figures are 0. It only
// builds the report; PlaceOrders does the recording.
json EndToEndExchange::Placed(const EndToEndOrder& order, const std::string& bet_id) {
  return json{{"customerRef", order.customer_ref},
              {"status", "SUCCESS"},
              {"marketId", order.market_id},
              {"instructionReports",
               json::array({json{{"status", "SUCCESS"},
                                 {"instruction", order.instruction},
                                 {"betId", bet_id},
                                 {"placedDate", UtcText(std::chrono::seconds(0)) + ".000Z"},
                                 {"averagePriceMatched", 0.0},
                                 {"sizeMatched", 0.0},
                                 {"orderStatus", "EXECUTABLE"}}})}};
}

// The first code is for the whole request, the second for its single instruction. As the status is
// not SUCCESS, PlaceOrders records no bet.
json EndToEndExchange::Refused(const EndToEndOrder& order, const std::string& error_code,
                               const std::string& instruction_error_code) {
  return json{{"customerRef", order.customer_ref},
              {"status", "FAILURE"},
              {"errorCode", error_code},
              {"marketId", order.market_id},
              {"instructionReports", json::array({json{{"status", "FAILURE"},
                                                       {"errorCode", instruction_error_code},
                                                       {"instruction", order.instruction}}})}};
}

// Carries no bet id, and PlaceOrders records no bet for it. A test that wants the bet to exist
// after all can add it with HoldBet.
json EndToEndExchange::TimedOut(const EndToEndOrder& order) {
  return json{{"customerRef", order.customer_ref},
              {"status", "TIMEOUT"},
              {"marketId", order.market_id},
              {"instructionReports", json::array({json{{"status", "TIMEOUT"},
                                                       {"instruction", order.instruction},
                                                       {"orderStatus", "PENDING"}}})}};
}

Reply EndToEndExchange::ListEvents(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  // Being down comes before a refusal, so a refused method still answers 503 during an outage.
  if (refused_.contains(kListEvents)) return Reply::Error(refused_.at(kListEvents));
  const std::string type = FirstOf(call.params, "marketTypeCodes");
  json events = json::array();
  std::vector<std::string> seen;
  for (const EndToEndMarket& market : markets_) {
    if (market.market_type != type) continue;
    // An event with several markets of the type is listed once, at its first market.
    if (std::find(seen.begin(), seen.end(), market.event_id) != seen.end()) continue;
    seen.push_back(market.event_id);
    events.push_back(json{{"event", EventJson(market)}, {"marketCount", 1}});
  }
  return Reply::Result(events);
}

Reply EndToEndExchange::ListMarkets(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  if (refused_.contains(kListMarketCatalogue))
    return Reply::Error(refused_.at(kListMarketCatalogue));
  const std::string type = FirstOf(call.params, "marketTypeCodes");
  const std::vector<std::string> event_ids = ListOf(call.params, "eventIds");
  json markets = json::array();
  for (const EndToEndMarket& market : markets_) {
    if (market.market_type != type) continue;
    // A request that names no events gets no markets.
    if (std::find(event_ids.begin(), event_ids.end(), market.event_id) == event_ids.end()) continue;
    json runners = json::array();
    int priority = 0;
    for (const auto& [selection, name] : market.runners) {
      // Raised before use, so the first runner has priority 1.
      runners.push_back(json{{"selectionId", selection},
                             {"runnerName", name},
                             {"handicap", 0.0},
                             {"sortPriority", ++priority}});
    }
    markets.push_back(json{{"marketId", market.market_id},
                           {"marketName", market.market_type},
                           {"marketStartTime", market.start_time},
                           {"totalMatched", 1234.5},
                           {"runners", runners},
                           {"event", EventJson(market)}});
  }
  return Reply::Result(markets);
}

// Takes an order through fixed steps: record it, fail if down, wait while orders are held, get the
// report, store the bet if accepted, then reply. Each switch the test can set acts at one of these
// steps, and its place decides whether the bet exists when the bot gets no proper answer.
Reply EndToEndExchange::PlaceOrders(const Call& call) {
  EndToEndOrder order;
  order.at = std::chrono::steady_clock::now();
  order.market_id = call.params.value("marketId", "");
  order.customer_ref = call.params.value("customerRef", "");
  const json instructions = call.params.value("instructions", json::array());
  // Only the first instruction is looked at; the reports built here cover a single one.
  if (instructions.is_array() && !instructions.empty()) order.instruction = instructions[0];
  if (order.instruction.is_object()) {
    order.customer_order_ref = order.instruction.value("customerOrderRef", "");
  }
  std::unique_lock<std::mutex> lock(lock_);
  // Attempts are counted per customer reference, so an order sent again with the same reference is
  // attempt 2. It is recorded before anything can fail, so Orders() also shows orders that got no
  // proper reply.
  order.attempt = ++attempts_[order.customer_ref];
  orders_.push_back(order);
  // Taken before the wait, which gives up the lock and lets other orders be appended.
  const std::size_t index = orders_.size() - 1;
  if (down_) return Unavailable();
  // Waiting releases lock_, so the test can still call the setters and other requests are answered
  // meanwhile.
  orders_released_.wait(lock, [this] { return !holding_orders_; });
  if (index < dropped_before_) return Reply::Raw("");
  // Works on a copy with the lock released: the callback may call methods of this object that take
  // lock_, and SetOrderAnswer may replace the original while it runs.
  const OrderAnswer answer = answer_;
  lock.unlock();
  json report = answer ? answer(order) : json();
  lock.lock();
  // Only orders accepted by default use up a number from next_bet_id_.
  if (report.is_null()) report = Placed(order, std::to_string(next_bet_id_++));
  if (report.value("status", "") == "SUCCESS") {
    // A test's own SUCCESS report needs at least one instruction report, since the bet id is read
    // from the first.
    const std::string bet_id = report["instructionReports"][0].value("betId", "");
    // A second accepted order with the same reference overwrites the id here, while placed_ keeps
    // both bets.
    bet_ids_[order.customer_ref] = bet_id;
    const json limit = order.instruction.value("limitOrder", json::object());
    // The entry ListCurrent will return for this bet. Nothing is matched, so the whole size
    // remains: an order of size "2.00" has sizeRemaining 2.0.
    json summary{
        {"betId", bet_id},
        {"marketId", order.market_id},
        {"selectionId", order.instruction.value("selectionId", std::int64_t{0})},
        {"handicap", 0.0},
        {"priceSize", {{"price", AmountOf(limit, "price")}, {"size", AmountOf(limit, "size")}}},
        {"bspLiability", 0.0},
        {"side", order.instruction.value("side", "")},
        {"status", "EXECUTABLE"},
        {"persistenceType", limit.value("persistenceType", "")},
        {"orderType", "LIMIT"},
        {"placedDate", UtcText(std::chrono::seconds(0)) + ".000Z"},
        {"averagePriceMatched", 0.0},
        {"sizeMatched", 0.0},
        {"sizeRemaining", AmountOf(limit, "size")},
        {"sizeLapsed", 0.0},
        {"sizeCancelled", 0.0},
        {"sizeVoided", 0.0},
        {"regulatorCode", "GIBRALTAR REGULATOR"}};
    if (!order.customer_order_ref.empty()) summary["customerOrderRef"] = order.customer_order_ref;
    placed_.push_back(std::move(summary));
  }
  // Comes after the bet is stored, so the bot loses the answer to a bet that exists. It also goes
  // before a reply set with SetOrderReply.
  if (dropping_replies_) return Reply::Raw("");
  if (order_reply_) {
    // Copied and called without the lock, for the same reasons as the answer above.
    const OrderReply reply = order_reply_;
    lock.unlock();
    return reply(call, order);
  }
  return Reply::Result(report);
}

Reply EndToEndExchange::ListCleared(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  if (refused_.contains(kListClearedOrders)) return Reply::Error(refused_.at(kListClearedOrders));
  json orders = json::array();
  // Only settled bets are set here: a listing of another status finds none.
  if (call.params.value("betStatus", "") != "SETTLED") {
    return Reply::Result(json{{"clearedOrders", orders}, {"moreAvailable", false}});
  }
  const std::vector<std::string> bet_ids = TopListOf(call.params, "betIds");
  const std::vector<std::string> refs = TopListOf(call.params, "customerOrderRefs");
  const std::vector<std::string> market_ids = TopListOf(call.params, "marketIds");
  for (const auto& [bet_id, cleared] : cleared_) {
    // A copy, so the reference filled in below does not change what the test set. The reference
    // comes from the placed bet with the same id, unless the test gave one, and the filter on
    // customerOrderRefs depends on it.
    json order = cleared;
    for (const json& placed : placed_) {
      if (placed.value("betId", "") == bet_id && placed.contains("customerOrderRef") &&
          !order.contains("customerOrderRef")) {
        order["customerOrderRef"] = placed["customerOrderRef"];
      }
    }
    // A bet must pass all three filters. A missing member reads as "", so a bet without a
    // reference is left out when the request asks for particular ones.
    if (!Passes(bet_ids, bet_id) || !Passes(refs, order.value("customerOrderRef", "")) ||
        !Passes(market_ids, order.value("marketId", ""))) {
      continue;
    }
    orders.push_back(order);
  }
  return Reply::Result(json{{"clearedOrders", orders}, {"moreAvailable", false}});
}

Reply EndToEndExchange::ListCurrent(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  if (refused_.contains(kListCurrentOrders)) return Reply::Error(refused_.at(kListCurrentOrders));
  const std::vector<std::string> bet_ids = TopListOf(call.params, "betIds");
  const std::vector<std::string> refs = TopListOf(call.params, "customerOrderRefs");
  const std::vector<std::string> market_ids = TopListOf(call.params, "marketIds");
  json orders = json::array();
  for (const json& placed : placed_) {
    // Read once, as it serves both the check against the settled bets and the filter.
    const std::string bet_id = placed.value("betId", "");
    if (cleared_.contains(bet_id)) continue;  // settled bets are no longer current
    if (!Passes(bet_ids, bet_id) || !Passes(refs, placed.value("customerOrderRef", "")) ||
        !Passes(market_ids, placed.value("marketId", ""))) {
      continue;
    }
    orders.push_back(placed);
  }
  return Reply::Result(json{{"currentOrders", orders}, {"moreAvailable", false}});
}

Reply EndToEndExchange::Funds(const Call&) {
  std::lock_guard<std::mutex> guard(lock_);
  // Noted before the check for an outage, so FundsRequests() also counts the requests that failed.
  funds_.push_back(std::chrono::steady_clock::now());
  if (down_) return Reply::Error("UNEXPECTED_ERROR");
  return Reply::Result(AccountFundsJson(available_));
}

// An empty code lifts the refusal. Only the four listings look at this map; for other methods an
// entry has no effect.
void EndToEndExchange::RefuseMethod(const std::string& method, const std::string& error_code) {
  std::lock_guard<std::mutex> guard(lock_);
  if (error_code.empty()) {
    refused_.erase(method);
  } else {
    refused_[method] = error_code;
  }
}

// Adds a bet that did not come through PlaceOrders, so Orders() and BetIds() do not show it. It
// needs a "betId" for a later SetCleared to take it out of the current bets.
void EndToEndExchange::HoldBet(nlohmann::json current_order) {
  std::lock_guard<std::mutex> guard(lock_);
  placed_.push_back(std::move(current_order));
}

// Returns a copy, in order of arrival, because handlers may append while the test reads it.
std::vector<EndToEndOrder> EndToEndExchange::Orders() const {
  std::lock_guard<std::mutex> guard(lock_);
  return orders_;
}

std::map<std::string, std::string> EndToEndExchange::BetIds() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bet_ids_;
}

std::vector<std::chrono::steady_clock::time_point> EndToEndExchange::FundsRequests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return funds_;
}

std::vector<Call> EndToEndExchange::CallsOf(const std::string& method) const {
  // Filters a copy of the fake's record, so the order of the calls is kept.
  std::vector<Call> calls = fake_.Calls();
  std::erase_if(calls, [&](const Call& call) { return call.method != method; });
  return calls;
}

bool EndToEndExchange::WaitForCount(const std::string& method, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  // Calls of other methods wake the wait too, so it polls the fake's record with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a count already reached succeeds even with a zero timeout.
    if (CountOf(method) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WaitForListingRounds(const EndToEndExchange& exchange, std::size_t rounds) {
  // Counts from the calls already made: with 5 seen and 2 rounds asked for, it waits for the
  // seventh. A failed ASSERT_TRUE leaves only this function, so the calling test goes on unless it
  // checks for the failure.
  const std::size_t seen = exchange.CountOf(kListMarketCatalogue);
  ASSERT_TRUE(exchange.WaitForCount(kListMarketCatalogue, seen + rounds))
      << "the bot stopped listing";
}

}  // namespace varnel::testing
