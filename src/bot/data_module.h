// The bot's data module: its PostgreSQL connection and transaction, the schema script, and the
// queries through which the bot reads and writes its rows.
//
// Creating the module reads the configuration file, refuses intervals below one second, connects,
// and creates the database with its schema when that first connection fails. The bot owns the
// module; the module owns its connection, transaction, script and queries. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/date_time.h"
#include "store/pg_connection.h"
#include "store/pg_query.h"
#include "store/pg_script.h"
#include "store/pg_transaction.h"

namespace varnel {

class TVarnel;
class TBFEvent;
class TBFOperation;

class Tvarneldm {
 public:
  // Throws std::runtime_error with the configuration file's message, or with "Can not connect to
  // the PostgresSQL server".
  Tvarneldm();
  // As the plain constructor, but a database it has to create gets `schema_sql` instead of the
  // program's schema.
  static std::unique_ptr<Tvarneldm> CreateWithSchemaForTest(std::string_view schema_sql);
  Tvarneldm(const Tvarneldm&) = delete;
  Tvarneldm& operator=(const Tvarneldm&) = delete;
  // Takes its balance handlers off the account's funds operation, which outlives the module.
  ~Tvarneldm();

  // The configuration file named by ConfigFileName, parsed.
  nlohmann::json ReadConfig() const;
  // Sets the connection's host, database, user and password and the two intervals from the
  // configuration file; a missing key keeps the current value or the interval's default.
  void ReadDBConfig();

  // --- Store operations of the bot (the store's side of the exchange account and the wallet) ---

  // Logs in to the exchange with the configuration file's key and credentials; true when the
  // session is open afterwards (at once, without reading the file, when it already is). False
  // without the exchange client's globals.
  bool LoginFromConfig();
  // Chooses the wallet (1 UK, 2 AUSTRALIAN): the exchange client's location and settings, the
  // wallet row, and the balance handlers on the account's funds operation. Throws
  // std::runtime_error "Bad wallet #<id>" for any other id, before anything changes.
  void SetWallet(std::int16_t wallet);
  // The bot's demand of events, in its row and then, once that write has committed, in the bot;
  // the row's allocation (events_ahead) is cleared with it, so that the write cannot hand the
  // trigger the allocation a second time. Throws what the store throws, the bot's count unchanged.
  // REQUIRES: Bot set, dbBot open on its row.
  void SetPendingEvents(std::int32_t count);
  void ReopenWallet();
  // The runner's key (its selection id), inserting the runner when it is new.
  std::int32_t RegisterRunner(std::int32_t selection_id, const std::string& name);
  // events.id of the event, inserting it with the bot's sport when it is new. Throws
  // std::runtime_error "Can not register event <id>" when it cannot be read back, and
  // EConvertError for an open date that is no date-time. REQUIRES: Bot set.
  std::int32_t RegisterEvent(const TBFEvent& event);
  // Records a final refusal of the order `ref` (nothing when it has no row).
  void LogOrderError(const std::string& ref, const std::string& message, TDateTime time_utc);
  // One bet_errors row, committed at once; `time` is cut to whole seconds.
  void InsertBetError(std::int32_t event, std::int32_t runner, std::int16_t bot, TDateTime time,
                      const std::string& message);
  // Whether the wallet's balance is stale (the row as stored now), against the local time now or
  // `now`: older than the interval, or than 5 x the interval while requested, or as far ahead of
  // the clock (a clock set back since the stamp was written).
  bool WalletUpdateDue();
  bool WalletUpdateDue(TDateTime now);
  // Marks the wallet's balance requested when it is stale, in one statement, so that of several
  // processes only one finds it due. True when this process marked it. The mark also stamps
  // update_time, so that the others wait for the reply even when the balance is very old.
  // Commits at once, with any work the transaction held.
  bool ClaimWalletUpdate();
  bool ClaimWalletUpdate(TDateTime now);
  // Refresh handler of the funds operation: asks for the balance when this process claimed it.
  void OnWalletTimer(TBFOperation* sender);
  // Done handler of the funds operation: writes the balance, which shares it out. Nothing when the
  // operation has no result item (the request failed).
  void OnWalletFunds(TBFOperation* sender);
  // Writes a balance into the wallet's row as read now: liability := |exposure|, available,
  // update_time := the local time now (whole seconds), requested := false. The write names
  // available, so the database shares the funds among the wallet's waiting bots. Amounts x 10 000.
  void WriteWalletFunds(std::int64_t exposure, std::int64_t available);

  // Components; the connection and transaction come first so they outlive every query.
  TPgConnection DBConn;
  TPgTransaction DBTran{DBConn};
  TPgScript CreateDB;
  TPgQuery dbWallet{DBTran, "select * from wallets\nwhere id = :id;"};
  TPgQuery dbBot{DBTran, "select * from bots\nwhere id = :id;"};
  TPgQuery TmpQuery{DBTran};
  TPgQuery dbEvents{DBTran, "select * from events where (bf_id = :bf_id);"};
  TPgQuery dbOrders{DBTran, "select * from get_bot_orders(:bot, :event_bf_ids);"};
  TPgQuery dbRunners{DBTran, "select * from runners where (bf_id = :bf_id);"};
  TPgQuery dbClearedOrders{DBTran,
                           "select * from orders where\n"
                           "       (bot = :bot)\n"
                           "       and (profit = 0)\n"
                           "       and (match_time <= :match_time)\n"
                           ";\n"};
  TPgQuery dbBotParams{DBTran, "select * from bot_params\nwhere bot = :id;"};

  // wallets.id of the wallet in use: 1 after creation, then the bot's.
  std::int16_t WalletId = 0;
  // Seconds, from the configuration.
  std::int32_t WalletUpdateInterval = 10;
  std::int32_t BotRunInterval = 1;
  // The owning bot, set by it right after creating the module; not owned.
  TVarnel* Bot = nullptr;

 private:
  explicit Tvarneldm(std::string_view schema_sql);
  void DataModuleCreate();
  // Creates the configured database, fills it with the schema and commits; drops it again when it
  // cannot be filled, so that the next start creates it anew.
  void CreateDatabase();
  void RemoveWalletHandlers();
};

}  // namespace varnel
