#include "support/end_to_end_exchange.h"

#include <time.h>

#include <algorithm>
#include <thread>

namespace varnel::testing {

namespace {

using nlohmann::json;

json EventJson(const EndToEndMarket& market) {
  return json{{"id", market.event_id},
              {"name", market.event_name},
              {"countryCode", "GB"},
              {"timezone", "Europe/London"},
              {"openDate", market.start_time}};
}

// The first element of a filter's list member; empty when there is none.
std::string FirstOf(const json& params, const char* member) {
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

Reply Unavailable() {
  return Reply::Raw(JSONResponse("{\"error\":\"unavailable\"}", 503, "Service Unavailable"));
}

}  // namespace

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
  fake_.On(kGetAccountFunds, [this](const Call& call) { return Funds(call); });
  fake_.On(kGetAccountDetails, [this](const Call&) {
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

void EndToEndExchange::AddMarket(EndToEndMarket market) {
  std::lock_guard<std::mutex> guard(lock_);
  markets_.push_back(std::move(market));
}

void EndToEndExchange::RemoveEvent(const std::string& event_id) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(markets_, [&](const EndToEndMarket& m) { return m.event_id == event_id; });
}

void EndToEndExchange::SetOrderAnswer(OrderAnswer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_ = std::move(answer);
}

void EndToEndExchange::SetCleared(const std::string& bet_id, json cleared_order) {
  std::lock_guard<std::mutex> guard(lock_);
  cleared_[bet_id] = std::move(cleared_order);
}

void EndToEndExchange::SetAvailable(double available) {
  std::lock_guard<std::mutex> guard(lock_);
  available_ = available;
}

void EndToEndExchange::SetDown(bool down) {
  std::lock_guard<std::mutex> guard(lock_);
  down_ = down;
}

bool EndToEndExchange::Down() const {
  std::lock_guard<std::mutex> guard(lock_);
  return down_;
}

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

Reply EndToEndExchange::ListEvents(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  const std::string type = FirstOf(call.params, "marketTypeCodes");
  json events = json::array();
  std::vector<std::string> seen;
  for (const EndToEndMarket& market : markets_) {
    if (market.market_type != type) continue;
    if (std::find(seen.begin(), seen.end(), market.event_id) != seen.end()) continue;
    seen.push_back(market.event_id);
    events.push_back(json{{"event", EventJson(market)}, {"marketCount", 1}});
  }
  return Reply::Result(events);
}

Reply EndToEndExchange::ListMarkets(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  const std::string type = FirstOf(call.params, "marketTypeCodes");
  const std::vector<std::string> event_ids = ListOf(call.params, "eventIds");
  json markets = json::array();
  for (const EndToEndMarket& market : markets_) {
    if (market.market_type != type) continue;
    if (std::find(event_ids.begin(), event_ids.end(), market.event_id) == event_ids.end()) continue;
    json runners = json::array();
    int priority = 0;
    for (const auto& [selection, name] : market.runners) {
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

Reply EndToEndExchange::PlaceOrders(const Call& call) {
  EndToEndOrder order;
  order.at = std::chrono::steady_clock::now();
  order.market_id = call.params.value("marketId", "");
  order.customer_ref = call.params.value("customerRef", "");
  const json instructions = call.params.value("instructions", json::array());
  if (instructions.is_array() && !instructions.empty()) order.instruction = instructions[0];
  std::unique_lock<std::mutex> lock(lock_);
  order.attempt = ++attempts_[order.customer_ref];
  orders_.push_back(order);
  if (down_) return Unavailable();
  const OrderAnswer answer = answer_;
  lock.unlock();
  json report = answer ? answer(order) : json();
  lock.lock();
  if (report.is_null()) report = Placed(order, std::to_string(next_bet_id_++));
  if (report.value("status", "") == "SUCCESS") {
    bet_ids_[order.customer_ref] = report["instructionReports"][0].value("betId", "");
  }
  return Reply::Result(report);
}

Reply EndToEndExchange::ListCleared(const Call& call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (down_) return Unavailable();
  json orders = json::array();
  for (const json& id : call.params.value("betIds", json::array())) {
    if (!id.is_string()) continue;
    const auto found = cleared_.find(id.get<std::string>());
    if (found != cleared_.end()) orders.push_back(found->second);
  }
  return Reply::Result(json{{"clearedOrders", orders}, {"moreAvailable", false}});
}

Reply EndToEndExchange::Funds(const Call&) {
  std::lock_guard<std::mutex> guard(lock_);
  funds_.push_back(std::chrono::steady_clock::now());
  if (down_) return Reply::Error("UNEXPECTED_ERROR");
  return Reply::Result(json{{"availableToBetBalance", available_},
                            {"exposure", 0.0},
                            {"retainedCommission", 0.0},
                            {"exposureLimit", -10000.0},
                            {"discountRate", 0.0},
                            {"pointsBalance", 0},
                            {"wallet", "UK"}});
}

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
  std::vector<Call> calls = fake_.Calls();
  std::erase_if(calls, [&](const Call& call) { return call.method != method; });
  return calls;
}

bool EndToEndExchange::WaitForCount(const std::string& method, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  // Calls of other methods wake the wait too, so it polls the fake's record with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (CountOf(method) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace varnel::testing
