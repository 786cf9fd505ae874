#include "bot/bot_lay207.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "bot/request_failure.h"
#include "bot/settlement_record.h"
#include "common/date_time.h"
#include "common/error_report.h"
#include "exchange/bf_order_items.h"
#include "store/pg_params.h"
#include "store/pg_statements.h"
#include "store/pg_value.h"

namespace varnel {

namespace {

constexpr double kHoursPerDay = 24.0;

// The id of the market's event; empty for an item that is no market.
const std::string& MarketEventId(TBFResultsItem* item) {
  static const std::string kNone;
  const auto* market = dynamic_cast<const TBFMarket*>(item);
  return market == nullptr ? kNone : market->Event->Id;
}

// The cursor of a query over its rows, as the walk and the settlement move it: to the first row,
// on by one, and to a row found by a search that ignores letter case. The query itself tells no
// position, so the cursor keeps its own count in order to stay where it was after a search that
// finds nothing.
class TRowCursor {
 public:
  explicit TRowCursor(TPgQuery& query) : query_(query) {}

  void First() {
    query_.First();
    index_ = 0;
  }
  // Past the last row the last row stays current.
  bool AtEnd() const { return query_.Eof(); }
  void Next() {
    if (query_.Eof()) return;
    query_.Next();
    if (!query_.Eof()) ++index_;
  }
  std::string Value(std::string_view column) { return query_.FieldByName(column).AsString(); }

  // Moves to the first row whose `column` equals `value` apart from letter case; when none does,
  // the cursor stays where it was.
  bool Locate(std::string_view column, std::string_view value) {
    if (query_.IsEmpty()) return false;
    const int index = index_;
    const bool at_end = query_.Eof();
    const TPgField field = query_.FieldByName(column);
    for (First(); !query_.Eof(); Next()) {
      if (SameTextNoCase(field.AsString(), value)) return true;
    }
    First();
    while (index_ < index) Next();
    if (at_end) query_.Next();
    return false;
  }

 private:
  TPgQuery& query_;
  int index_ = 0;
};

// An event id as the walk compares it with those already laid: without regard to letter case, as
// the search of the bot's orders finds them.
std::string EventKey(std::string_view event_id) {
  std::string key(event_id);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

std::int32_t CompareMarketsByEvent(TBFResultsItem* first, TBFResultsItem* second) {
  // Plain byte order of the ids: "123" < "1234" < "124", as the bot's orders are sorted.
  const int order = MarketEventId(first).compare(MarketEventId(second));
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

TBotLay207::TBotLay207(std::int32_t bot_id, const std::string& market, const std::string& sport,
                       std::int16_t wallet, const std::string& name)
    : TVarnel(bot_id, market, sport, wallet, name) {
  MarketIndex = 0;

  EventsOp = std::make_unique<TBFOperation>(bfboListEvents);
  EventsOp->SetParamArray({boptfilter, bopteventTypeIds}, {SportBfId}, true);
  EventsOp->SetParamArray({boptfilter, boptmarketTypeCodes}, {MarketName}, true);
  EventsOp->AddHandler(hkDone, BindNotify<&TBotLay207::OnEventsListed>(this), 0);

  MarketsOp = std::make_unique<TBFListMarket>();
  MarketsOp->SetParamArray({boptfilter, boptmarketTypeCodes}, {MarketName}, true);
  MarketsOp->SetMarketProjection({mpEVENT, mpMARKET_START_TIME, mpRUNNER_DESCRIPTION});
  MarketsOp->AddHandler(hkDone, BindNotify<&TBotLay207::OnMarketsListed>(this), 0);

  NewSettlementListing();
}

void TBotLay207::NewSettlementListing() {
  ClearedOp = std::make_unique<TBFListClearedOrders>();
  ClearedOp->AddHandler(hkDone, BindNotify<&TBotLay207::OnClearedOrders>(this), 0);
}

TBotLay207::~TBotLay207() {
  // A listing still out at the exchange is dropped with its operation: its late reply never
  // reaches the bot, which is going.
  ClearedOp.reset();
  EventsOp.reset();
  MarketsOp.reset();
  StaleOrders.reset();
}

void TBotLay207::Start() {
  TVarnel::Start();
  // The settlement is asked for first, so the hour's clean-up does not wait for the listing.
  HourlyTask();
  RequestMarkets();
}

void TBotLay207::RequestMarkets() {
  if (EventsOp->Busy() || MarketsOp->Busy()) return;
  // Markets starting from the beginning of the current UTC hour to the end of the window.
  const TDateTime to = CurrentHour + EventsSelectWindow / kHoursPerDay;
  EventsOp->SetParamStrings({boptfilter, boptmarketStartTime}, {boptfrom, boptto},
                            {DateTimeToISO(CurrentHour), DateTimeToISO(to)});
  StartListing(*EventsOp, "event listing");
}

void TBotLay207::StartListing(TBFOperation& listing, const char* duty) {
  listing.Start(0);
  // A refused start (no pool, a parameter missing) sends nothing and fires no handler.
  if (!listing.Busy()) ReportFailedRequest(Where(duty), listing);
}

std::string TBotLay207::Where(const char* duty) const {
  return "Bot #" + std::to_string(BotId) + " " + duty;
}

void TBotLay207::OnEventsListed(TBFOperation* /*sender*/) {
  // A failed listing bets nothing this round: said, so that a bot that never bets tells why. An
  // empty listing is no failure.
  if (!EventsOp->Succeeded()) ReportFailedRequest(Where("event listing"), *EventsOp);
  if (EventsOp->Succeeded() && EventsOp->ItemCount() > 0) {
    MarketsOp->EventIds = EventsOp->GetKeys();
    StartListing(*MarketsOp, "market catalogue");
    return;
  }
  // Nothing to walk: the market list is emptied, and the next round lists again.
  MarketsOp->Reset();
}

std::string TBotLay207::JoinMarketEventIds(const std::string& separator) const {
  std::string ids;
  bool first = true;
  const std::int32_t count = MarketsOp->ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string& event_id = MarketEventId(MarketsOp->GetItem(i));
    // The store would split it into ids of other events.
    if (TCommaEvents::Holds(event_id)) continue;
    if (!first) ids += separator;
    ids += event_id;
    first = false;
  }
  return ids;
}

void TBotLay207::OnMarketsListed(TBFOperation* /*sender*/) {
  if (!MarketsOp->Succeeded()) ReportFailedRequest(Where("market catalogue"), *MarketsOp);
  // Sorted by event, as the bot's orders are, so the walk mostly moves both lists in step.
  MarketsOp->Sort(&CompareMarketsByEvent);
  // A new list starts a new walk; its events with orders are those loaded now.
  EventsLaidInWalk.clear();
  LoadBotOrders(JoinMarketEventIds(","));
  // The listed events that already have an order of this bot are not asked for again, nor are
  // those never laid.
  std::int32_t never_laid = 0;
  const std::int32_t count = MarketsOp->ItemCount();
  for (std::int32_t i = 0; i < count; ++i) {
    if (CommaEvents.Skip(MarketEventId(MarketsOp->GetItem(i)), Where("market catalogue"))) {
      ++never_laid;
    }
  }
  DM->SetPendingEvents(std::max(0, count - never_laid - DM->dbOrders.RecordCount()));
}

void TBotLay207::RunRound() {
  if (EventsAhead > 0 && !MarketsOp->Busy()) {
    // After a failure the loaded orders may lack some that are stored.
    if (BotOrdersStale) LoadBotOrders(JoinMarketEventIds(","));
    TRowCursor orders(DM->dbOrders);
    const bool no_orders = DM->dbOrders.IsEmpty();
    orders.First();
    const std::int32_t count = MarketsOp->ItemCount();
    std::int32_t i = std::max(0, MarketIndex);
    for (; i < count && EventsAhead > 0; ++i) {
      auto* market = dynamic_cast<TBFMarket*>(MarketsOp->GetItem(i));
      if (market == nullptr) continue;
      // Past this market before its orders go out: should it fail after storing one of them, no
      // later round of this list comes back to it. A market that failed before storing any is
      // asked for again by the next listing.
      MarketIndex = i + 1;
      const std::string& event_id = market->Event->Id;
      // An event laid earlier in this walk counts as bet as one with a stored order does: a
      // market listed twice, or a second market of the event, would spend its allocation again.
      // One whose orders cannot be loaded counts as bet, as it would be laid on every walk.
      const bool bet =
          TCommaEvents::Holds(event_id) || EventsLaidInWalk.count(EventKey(event_id)) > 0 ||
          (!no_orders && (orders.Value("bf_id") == event_id || orders.Locate("bf_id", event_id)));
      if (!bet) {
        EventsLaidInWalk.insert(EventKey(event_id));
        PlaceMarketBets(*market);
      }
      // Both lists are sorted by event, so the next market's event is most likely the next row.
      orders.Next();
    }
    if (PendingEvents <= 0) {
      MarketIndex = 0;
    } else if (i < count) {
      // The allocation ran out: the next round goes on from the first market not looked at.
      MarketIndex = i;
    } else {
      // The end of the list with events still counted as pending (an event with several markets,
      // or a bot without parameter rows): nothing is left to walk, so the list counts as done and
      // the demand is withdrawn; otherwise the bot would keep its demand and walk an exhausted
      // list round after round without ever listing again.
      MarketIndex = 0;
      DM->SetPendingEvents(0);
    }
  }
  if (MarketIndex == 0 && PendingEvents <= 0) RequestMarkets();
}

void TBotLay207::HourlyTask() {
  if (ClearedOp->Busy()) {
    // Its paging is bounded in time, so it is still out only when it began shortly before the
    // hour. Waited for, it would leave this hour without its settlement and clean-up; its answer
    // is dropped with it, and this hour's listing asks for all its bets again.
    ReportError(Where("settlement listing"),
                "the last listing has not ended by the new hour; dropped and asked again");
    NewSettlementListing();
  }
  TPgQuery& cleared = DM->dbClearedOrders;
  cleared.Params().Set("bot", SqlInt(BotId));
  ReopenQuery(cleared, SqlDateTime(CurrentHour), "match_time");
  if (cleared.IsEmpty()) {
    CleanupOrders(true);
    return;
  }
  TArrayOfKeys bet_ids = FieldValues(cleared, "bf_id", {});
  std::sort(bet_ids.begin(), bet_ids.end());
  ClearedOp->SetBetIds(bet_ids);
  // The clean-up follows once the answer has been stored; one that cannot even be asked for waits
  // for the next hour with every placed row.
  StartListing(*ClearedOp, "settlement listing");
}

void TBotLay207::OnClearedOrders(TBFOperation* /*sender*/) {
  TPgQuery& cleared = DM->dbClearedOrders;
  // Without the hour's settlements a placed row without profit may be a bet settled since: this
  // hour's clean-up leaves every placed row, and the next hour asks again.
  const bool listed = ClearedOp->Succeeded();
  if (!listed) ReportFailedRequest(Where("settlement listing"), *ClearedOp);
  if (listed && ClearedOp->ItemCount() > 0 && !cleared.IsEmpty()) {
    ClearedOp->SortById();
    TRowCursor rows(cleared);
    rows.First();
    const std::int32_t count = ClearedOp->ItemCount();
    for (std::int32_t i = 0; i < count; ++i) {
      auto* order = dynamic_cast<TBFClearedOrder*>(ClearedOp->GetItem(i));
      if (order == nullptr || order->Profit == 0) continue;
      if (rows.Locate("bf_id", order->Id)) PostSettlement(cleared, *order);
    }
    // The query keeps its posts until here: the settled rows are written and committed together,
    // with the lock that holds the bot's row as this process's; found another's, nothing is.
    if (cleared.UpdatesPending() && !OwnRow->HoldForWrite()) return;
    cleared.ApplyUpdates();
  }
  CleanupOrders(listed);
}

}  // namespace varnel
