// The data module's operations on the store besides its creation: the exchange login from the
// configuration, the choice of the wallet, the bot's demand, the events and runners the bot bets
// on, the order errors, and the bot's side of sharing one wallet among several processes.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bot/config_file.h"
#include "bot/data_module.h"
#include "bot/request_failure.h"
#include "bot/varnel_bot.h"
#include "common/error_report.h"
#include "common/global_settings.h"
#include "exchange/bf_account_items.h"
#include "exchange/bf_catalogue_items.h"
#include "exchange/bf_client.h"
#include "exchange/bf_vocabulary.h"
#include "store/pg_error.h"
#include "store/pg_statements.h"

namespace varnel {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Marks the balance requested only where the row is stale, so that the test and the mark are one
// step on the server: of processes racing for the same row, the first one's update makes the row
// fresh for the others, whose updates then find it no longer matching. The program's own local
// time is passed in, as every update_time is written in it; the server's clock and zone may
// differ. The mark stamps update_time too: a balance older than 5 x the interval would otherwise
// stay due for everybody though requested. A stamp as far ahead of the clock is as stale: the
// clock was set back since it was written, and the balance would not be asked for again for the
// length of the step. Closer ahead it may be another machine's clock running a little fast, and
// the balance is left to the process that asked.
constexpr char kClaimWalletSql[] =
    "update wallets set requested = true, "
    "update_time = date_trunc('second', cast(:now as timestamp)) "
    "where id = :id and (update_time is null or update_time not between "
    "cast(:now as timestamp) - make_interval(secs => cast(:interval as integer) * "
    "case when requested then 5 else 1 end) and "
    "cast(:now as timestamp) + make_interval(secs => cast(:interval as integer) * "
    "case when requested then 5 else 1 end)) "
    "returning id";

// The value with its milliseconds dropped, as the store's whole-second columns keep it (their own
// conversion would round half a second up).
TDateTime TruncToSecond(TDateTime value) {
  TDateTimeParts parts = DecodeDateTime(value);
  return EncodeDateTime(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second,
                        0);
}

std::int64_t ToMs(TDateTime value) {
  return std::llround(value * static_cast<double>(kMsPerDay));
}

TBFNotifyEvent WalletTimerHandler(Tvarneldm* dm) {
  return BindNotify<&Tvarneldm::OnWalletTimer>(dm);
}

TBFNotifyEvent WalletFundsHandler(Tvarneldm* dm) {
  return BindNotify<&Tvarneldm::OnWalletFunds>(dm);
}

}  // namespace

bool Tvarneldm::LoginFromConfig() {
  if (AccountCtl == nullptr) return false;
  if (AccountCtl->LoggedIn()) return true;
  const nlohmann::json config = ReadConfig();
  AppKey = ConfigString(config, "BFAppKey", AppKey);
  const std::string password = ConfigString(config, "BFPass", "");
  const std::string user = ConfigString(config, "BFUser", "");
  return AccountCtl->Login(user, password);
}

void Tvarneldm::SetWallet(std::int16_t wallet) {
  // The exchange has one endpoint location per wallet; any other id has none to send requests to.
  if (wallet != 1 && wallet != 2) {
    throw std::runtime_error("Bad wallet #" + std::to_string(wallet));
  }
  WalletId = wallet;
  DefaultLocation = wallet == 1 ? bfltUK : bfltAU;
  if (AccountCtl != nullptr) AccountCtl->SetWallet(wallet);
  DebugMode = false;
  HTTPDumpLevel = 2;
  AsyncIO = true;
  ReopenWallet();
  Locale = "EN";
  AccountDetailsTicks = -1;
  AccountFundsTicks = TicksPerSecond.load() * WalletUpdateInterval;
  if (AccountCtl != nullptr) {
    // With a refresh handler present, the operation's periodic job calls it instead of asking the
    // exchange itself: the store decides whether this process asks.
    AccountCtl->FundsOp->AddHandler(hkRefresh, WalletTimerHandler(this), PriorityNormal);
    AccountCtl->FundsOp->AddHandler(hkDone, WalletFundsHandler(this), PriorityNormal);
  }
}

void Tvarneldm::RemoveWalletHandlers() {
  if (AccountCtl == nullptr || !AccountCtl->FundsOp) return;
  AccountCtl->FundsOp->RemoveHandler(hkRefresh, WalletTimerHandler(this));
  AccountCtl->FundsOp->RemoveHandler(hkDone, WalletFundsHandler(this));
}

void Tvarneldm::SetPendingEvents(std::int32_t count) {
  // The row is written whole, its heartbeat as last read: only while it is still this process's.
  if (!Bot->OwnRow->HoldForWrite()) return;
  dbBot.Edit();
  dbBot.FieldByName("pending_events").SetInteger(count);
  // Inside a round the row holds the allocation as the cycle read it; written back, the trigger
  // would add it to the stored one a second time. A new demand clears the allocation instead.
  dbBot.FieldByName("events_ahead").SetInteger(0);
  try {
    dbBot.Post();
  } catch (...) {
    dbBot.Cancel();
    throw;
  }
  // Counted only once stored: a bot that counted events its row does not ask for would wait for
  // an allocation that never comes, and never list again.
  Bot->DemandWritten(count);
}

void Tvarneldm::ReopenWallet() {
  ReopenQuery(dbWallet, SqlInt(WalletId), "id");
}

std::int32_t Tvarneldm::RegisterRunner(std::int32_t selection_id, const std::string& name) {
  ReopenQuery(dbRunners, SqlInt(selection_id), "bf_id");
  if (!dbRunners.IsEmpty()) return selection_id;
  dbRunners.Insert();
  dbRunners.FieldByName("bf_id").SetInteger(selection_id);
  dbRunners.FieldByName("name").SetString(name);
  try {
    dbRunners.Post();
  } catch (const TPgError&) {
    // Another process stored the runner first; its row serves as well. Otherwise the order that
    // refers to it fails on the missing runner and says so.
    dbRunners.Cancel();
  }
  return selection_id;
}

std::int32_t Tvarneldm::RegisterEvent(const TBFEvent& event) {
  auto find = [&] {
    ReopenQuery(dbEvents, SqlText(event.Id), "bf_id");
    return !dbEvents.IsEmpty();
  };
  auto id = [&] { return static_cast<std::int32_t>(dbEvents.FieldByName("id").AsInteger()); };
  if (find()) return id();
  const TDateTime start = ISOToDateTime(event.OpenDate);  // before anything is sent
  dbEvents.Insert();
  dbEvents.FieldByName("bf_id").SetString(event.Id);
  dbEvents.FieldByName("sport").SetInteger(Bot->SportId);
  dbEvents.FieldByName("name").SetString(event.Name);
  dbEvents.FieldByName("shedu_time").SetDateTime(start);
  try {
    dbEvents.Post();
  } catch (const TPgError&) {
    // Most likely another process stored the event first; the look-up below tells.
    dbEvents.Cancel();
  }
  if (find()) return id();
  throw std::runtime_error("Can not register event " + event.Id);
}

void Tvarneldm::LogOrderError(const std::string& ref, const std::string& message,
                              TDateTime time_utc) {
  if (!OpenQuery(TmpQuery, "select event, runner, bot from orders where bf_id = :ref",
                 {{"ref", SqlText(ref)}})) {
    return;
  }
  InsertBetError(static_cast<std::int32_t>(TmpQuery.FieldByName("event").AsInteger()),
                 static_cast<std::int32_t>(TmpQuery.FieldByName("runner").AsInteger()),
                 static_cast<std::int16_t>(TmpQuery.FieldByName("bot").AsInteger()), time_utc,
                 message);
}

void Tvarneldm::InsertBetError(std::int32_t event, std::int32_t runner, std::int16_t bot,
                               TDateTime time, const std::string& message) {
  ExecSQL(DBConn,
          "insert into bet_errors (event, runner, bot, error_time, error_msg) "
          "values (:event, :runner, :bot, :error_time, :error_msg)",
          {{"event", SqlInt(event)},
           {"runner", SqlInt(runner)},
           {"bot", SqlInt(bot)},
           {"error_time", SqlDateTime(TruncToSecond(time))},
           {"error_msg", SqlText(message)}});
}

bool Tvarneldm::WalletUpdateDue() {
  return WalletUpdateDue(NowLocal());
}

bool Tvarneldm::WalletUpdateDue(TDateTime now) {
  ReopenWallet();
  // A NULL update_time reads as the zero date-time: a row never written is very old.
  const std::int64_t age_ms = ToMs(now) - ToMs(dbWallet.FieldByName("update_time").AsDateTime());
  const std::int64_t limit_ms = std::int64_t{1000} * WalletUpdateInterval *
                                (dbWallet.FieldByName("requested").AsBoolean() ? 5 : 1);
  // A stamp ahead of the clock by as much is as stale (the clock was set back).
  return age_ms > limit_ms || age_ms < -limit_ms;
}

bool Tvarneldm::ClaimWalletUpdate() {
  return ClaimWalletUpdate(NowLocal());
}

bool Tvarneldm::ClaimWalletUpdate(TDateTime now) {
  const TPgNamedStatement statement = TranslateNamedParams(kClaimWalletSql);
  const TSqlParams params{{"id", SqlInt(WalletId)},
                          {"now", SqlDateTime(now)},
                          {"interval", SqlInt(WalletUpdateInterval)}};
  // The others must see the mark at once, and its row lock must not outlast the statement: alone,
  // it commits with itself in one round trip.
  const TPgResult result = DBTran.RunCommitted(statement.Sql, params.Bind(statement.Names));
  return result.Rows() > 0;
}

void Tvarneldm::OnWalletTimer(TBFOperation* /*sender*/) {
  if (!ClaimWalletUpdate()) return;
  // One request at a time: a reply still out answers this claim too.
  if (AccountCtl == nullptr || AccountCtl->FundsOp->Busy()) return;
  AccountCtl->FundsOp->Start(0);
  // A refused start sends nothing and fires no handler; the claim's mark runs out in time.
  if (!AccountCtl->FundsOp->Busy()) {
    ReportFailedRequest("Wallet #" + std::to_string(WalletId) + " funds", *AccountCtl->FundsOp);
  }
}

void Tvarneldm::OnWalletFunds(TBFOperation* sender) {
  // The handler sits on the account's funds operation only, so the sender is that operation.
  if (sender == nullptr) return;
  // The balance stays as stored and is asked for again once due; a wallet whose balance never
  // comes would leave its bots without an allocation, so the failure is said.
  const std::string where = "Wallet #" + std::to_string(WalletId) + " funds";
  if (!sender->Succeeded()) {
    ReportFailedRequest(where, *sender);
    return;
  }
  const auto* funds =
      sender->ItemCount() == 0 ? nullptr : dynamic_cast<const TBFAccountFunds*>(sender->GetItem(0));
  if (funds == nullptr) {
    ReportError(where,
                std::string(OperationName[sender->Operation]) + " answered without a balance");
    return;
  }
  WriteWalletFunds(funds->Exposure, funds->AvailableToBetBalance);
}

void Tvarneldm::WriteWalletFunds(std::int64_t exposure, std::int64_t available) {
  // The row as stored now, so that the write overwrites as little of others' changes as it can.
  ReopenWallet();
  dbWallet.Edit();
  dbWallet.FieldByName("liability").SetMoney(exposure < 0 ? -exposure : exposure);
  dbWallet.FieldByName("available").SetMoney(available);
  dbWallet.FieldByName("update_time").SetDateTime(TruncToSecond(NowLocal()));
  dbWallet.FieldByName("requested").SetBoolean(false);
  dbWallet.Post();
}

}  // namespace varnel
