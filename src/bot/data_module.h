// The bot's data module: its PostgreSQL connection and transaction, the schema script, and the
// queries through which the bot reads and writes its rows.
//
// Creating the module reads the configuration file, refuses intervals below one second, connects,
// and creates the database with its schema when that first connection fails. The bot owns the
// module; the module owns its connection, transaction, script and queries. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/pg_connection.h"
#include "store/pg_query.h"
#include "store/pg_script.h"
#include "store/pg_transaction.h"

namespace varnel {

class TVarnel;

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
  ~Tvarneldm();

  // The configuration file named by ConfigFileName, parsed.
  nlohmann::json ReadConfig() const;
  // Sets the connection's host, database, user and password and the two intervals from the
  // configuration file; a missing key keeps the current value or the interval's default.
  void ReadDBConfig();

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
};

}  // namespace varnel
