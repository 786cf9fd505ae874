#include "bot/varnel_bot.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "common/error_report.h"
#include "common/global_settings.h"
#include "common/text_utils.h"
#include "exchange/bf_client.h"
#include "store/pg_statements.h"
#include "transport/job_manager.h"

namespace varnel {

namespace {

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

std::string CannotRegisterId(std::int32_t id) {
  return "Can not register bot #" + std::to_string(id);
}

}  // namespace

TVarnel::TVarnel(std::int32_t bot_id, const std::string& market, const std::string& sport,
                 std::int16_t wallet, const std::string& name)
    : Wallet(wallet) {
  // A larger id would be cut to 16 bits and name another bot's row: refused before the wait and
  // before the store is touched.
  if (bot_id > kMaxBotId) Fail(CannotRegisterId(bot_id));
  if (bot_id > 1) {
    // Bots started together by one script log in one after another.
    const std::int32_t wait_ms = bot_id * 500;
    if (StaggerWaitForTest != nullptr) {
      StaggerWaitForTest(wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }

  DM = std::make_unique<Tvarneldm>();
  DM->Bot = this;

  if (bot_id < 0) {
    RegisterBot(market, sport, wallet, name);
  } else {
    LoadBot(bot_id);
  }
  OwnRow = std::make_unique<TRowClaim>(*DM, BotId, [this] { OnRowLost(); });
  OwnRow->SetOnConfirmed([this] { SendKeptBackOrders(); });

  TPgQuery& query = DM->TmpQuery;
  if (SportBfId.empty()) {
    if (!OpenQuery(query, "select bf_id, name from sports where id = :id",
                   {{"id", SqlInt(SportId)}})) {
      Fail("Bad sport.");
    }
    SportBfId = query.FieldByName("bf_id").AsString();
    SportName = query.FieldByName("name").AsString();
  }
  if (MarketName.empty()) {
    if (!OpenQuery(query, "select name from market_types where id = :id",
                   {{"id", SqlInt(MarketTypeId)}})) {
      Fail("Bad market.");
    }
    MarketName = query.FieldByName("name").AsString();
  }

  LoadSettings();
  // A registration's new row becomes durable here. The bot's counters are cleared only by the
  // start, once it has claimed the row: a process refused there must leave the running one's alone.
  DM->DBTran.Commit();

  DM->SetWallet(Wallet);

  LastEventIds.clear();
  PendingEvents = 0;
  EventsAhead = 0;
  Liability = 0;
  CurrentHour = TruncToHour(UTCNow());

  OrdersCtl = std::make_unique<TBFOrdersCtl>();
  OrdersCtl->HandlerOwnsOps = true;
  OrdersCtl->OnOrderDone = BindNotify<&TVarnel::OnOrderResult>(this);
  OrdersCtl->OnOrderStarted = BindNotify<&TVarnel::KeepOrderOp>(this);
  Lookup = std::make_unique<TOrderLookup>([this] { OnLookupDone(); }, OwnRow->Checks().for_send);
}

void TVarnel::RegisterBot(const std::string& market, const std::string& sport, std::int16_t wallet,
                          const std::string& name) {
  MarketName = Trim(market);
  if (MarketName.empty()) Fail("Bad market type BF_ID.");
  SportBfId = Trim(sport);
  if (SportBfId.empty()) Fail("Bad sport BF_ID.");

  TPgQuery& query = DM->TmpQuery;
  if (!OpenQuery(query, "select id, name from sports where bf_id = :bf_id",
                 {{"bf_id", SqlText(SportBfId)}})) {
    Fail("Bad sport.");
  }
  SportId = static_cast<std::int16_t>(query.FieldByName("id").AsInteger());
  SportName = query.FieldByName("name").AsString();

  if (!OpenQuery(query, "select id from market_types where name = :name",
                 {{"name", SqlText(MarketName)}})) {
    Fail("Bad market.");
  }
  MarketTypeId = static_cast<std::int16_t>(query.FieldByName("id").AsInteger());

  BotName = Trim(name);
  if (BotName.empty()) BotName = std::to_string(wallet) + SportName + "_" + MarketName;

  const TSqlParams key{{"name", SqlText(BotName)},
                       {"sport", SqlInt(SportId)},
                       {"market_type", SqlInt(MarketTypeId)},
                       {"wallet", SqlInt(wallet)}};
  if (!OpenQuery(query,
                 "select id, update_time from bots where name = :name and sport = :sport "
                 "and market_type = :market_type and wallet = :wallet",
                 key) &&
      !OpenQuery(query,
                 "insert into bots (name, sport, market_type, wallet) "
                 "values (:name, :sport, :market_type, :wallet) returning id, update_time",
                 key)) {
    Fail("Can not register bot " + BotName);
  }
  BotId = static_cast<std::int16_t>(query.FieldByName("id").AsInteger());
}

void TVarnel::LoadBot(std::int32_t bot_id) {
  BotId = static_cast<std::int16_t>(bot_id);
  TPgQuery& query = DM->TmpQuery;
  if (!OpenQuery(query, "select * from bots where id = :id", {{"id", SqlInt(BotId)}})) {
    Fail(CannotRegisterId(BotId));
  }
  BotName = query.FieldByName("name").AsString();
  SportId = static_cast<std::int16_t>(query.FieldByName("sport").AsInteger());
  MarketTypeId = static_cast<std::int16_t>(query.FieldByName("market_type").AsInteger());
  Wallet = static_cast<std::int16_t>(query.FieldByName("wallet").AsInteger());
}

TVarnel::~TVarnel() {
  Shutdown();
  // A bot that never ran its cycle may still have orders in flight; one that lost its row waits
  // for none of them.
  if (RowLost()) DropOrderOps();
  FinishOrderOps();
  StopHeartbeat();
  Lookup.reset();  // a listing still out is dropped
  OrdersCtl.reset();
  DM.reset();
}

void TVarnel::Shutdown() {
  try {
    if (IsRunning()) Stop();
  } catch (const std::exception&) {
    // The row could not be cleared (the store is gone); the heartbeat then simply grows old.
  }
}

void TVarnel::LoadSettings() {
  ReopenQuery(DM->dbBot, SqlInt(BotId), "id");
  ReopenQuery(DM->dbBotParams, SqlInt(BotId), "id");
  EventsSelectWindow =
      static_cast<std::int32_t>(DM->dbBot.FieldByName("EventsSelectWindow").AsInteger());
  OrdersCleanupDelay =
      static_cast<std::int32_t>(DM->dbBot.FieldByName("OrdersCleanupDelay").AsInteger());
  OrderRepeatDelay =
      static_cast<std::int32_t>(DM->dbBot.FieldByName("OrderRepeatDelay").AsInteger());
}

void TVarnel::Start() {
  LoadSettings();
  if (!OwnRow->Claim(DM->BotRunInterval)) {
    Fail("Bot #" + std::to_string(BotId) + " (" + BotName + ") already running");
  }
  // The row is kept live from the claim to the exit: a slow login or slow look-ups must not let
  // another process take it over.
  StartHeartbeat();
  // From here a failed start gives the row back: left claimed, it would refuse the next start as
  // "already running" for twice the run interval and hide the real error.
  struct TClaimGuard {
    TVarnel* bot;
    ~TClaimGuard() {
      if (bot == nullptr) return;
      bot->OwnRow->Release();
      bot->StopHeartbeat();
    }
  } claim_guard{this};

  // The row is this process's now: its counters start from nothing. Written under the row's lock
  // like every write of the whole row, so that a claim by another process meanwhile (this one
  // frozen since its claim) is never written over.
  ReopenQuery(DM->dbBot, SqlInt(BotId), "id");
  if (!OwnRow->HoldForWrite()) EndStartWhenAsked();
  DM->dbBot.Edit();
  DM->dbBot.FieldByName("pending_events").SetInteger(0);
  DM->dbBot.FieldByName("events_ahead").SetInteger(0);
  DM->dbBot.Post();

  if (!DM->LoginFromConfig()) Fail(WithLoginReason(AccountCtl, "Can not login to BF"));
  EndStartWhenAsked();

  SettleStoredOrders();
  EndStartWhenAsked();

  if (JobManager != nullptr) {
    JobManager->SetJob(TicksPerSecond.load() * DM->BotRunInterval, BindJob<&TVarnel::Cycle>(this),
                       nullptr, PriorityNormal, true, false);
  }
  claim_guard.bot = nullptr;  // started: the row is this process's until its stop
  std::cout << "Bot #" << BotId << " " << BotName << " started" << std::endl;
}

void TVarnel::Stop() {
  // No new order may be placed while the last answers are awaited.
  if (JobManager != nullptr) JobManager->RemoveJob(BindJob<&TVarnel::Cycle>(this));
  // The row stays live while the answers come in, so that no other process purges those orders
  // or lays their markets again: the heartbeat job takes over from the cycle, with a beat at once.
  CycleBeats = false;
  std::exception_ptr row_error;
  try {
    if (!RowLost()) OwnRow->WriteHeartbeat();
  } catch (...) {
    // The store may answer again by the end of the wait.
  }
  if (RowLost()) {
    DropOrderOps();
  } else {
    FinishOrderOps();
  }

  try {
    if (DM != nullptr && !RowLost()) OwnRow->Clear();
  } catch (...) {
    // The session is still ended.
    row_error = std::current_exception();
  }
  StopHeartbeat();
  // Tried once and given up within a few seconds, so the stop ends however the exchange treats it.
  if (AccountCtl != nullptr && AccountCtl->LoggedIn() && !AccountCtl->Logout()) {
    ReportError("Bot #" + std::to_string(BotId) + " logout",
                WithLoginReason(AccountCtl, "not confirmed; the session is left to expire"));
  }
  if (row_error) std::rethrow_exception(row_error);
}

bool TVarnel::IsRunning() const {
  if (JobManager == nullptr || AccountCtl == nullptr) return false;
  TJobRec rec;
  JobManager->GetJob(rec, BindJob<&TVarnel::Cycle>(const_cast<TVarnel*>(this)));
  return rec.Method.HasCode() && rec.Enabled && AccountCtl->LoggedIn();
}

TDateTime TVarnel::UTCNow() {
  return NowLocal() - LocalTimeOffset() / (24.0 * 60.0);
}

}  // namespace varnel
