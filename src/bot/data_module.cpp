#include "bot/data_module.h"

#include <stdexcept>

#include "bot/config_file.h"
#include "bot/schema.h"
#include "store/pg_error.h"

namespace varnel {

namespace {

constexpr char kCannotConnect[] = "Can not connect to the PostgresSQL server";

TPgSettings DefaultSettings() {
  return TPgSettings{"127.0.0.1", "morvane", "postgres", ""};
}

// A connection to the server's template database, with the module's host and credentials, for
// creating and dropping the module's database.
TPgConnection TemplateConnection(const TPgSettings& settings) {
  TPgSettings server = settings;
  server.Database = "template1";
  return TPgConnection(std::move(server));
}

}  // namespace

Tvarneldm::Tvarneldm() : Tvarneldm(kSchemaSql) {}

Tvarneldm::Tvarneldm(std::string_view schema_sql)
    : DBConn(DefaultSettings()), CreateDB(schema_sql) {
  dbWallet.SetUpdateTable("wallets", {"id"});
  dbBot.SetUpdateTable("bots", {"id"});
  dbEvents.SetUpdateTable("events", {"id"});
  dbRunners.SetUpdateTable("runners", {"bf_id"});
  dbClearedOrders.SetUpdateTable("orders", {"bf_id"});
  dbClearedOrders.SetCachedUpdates(true);
  dbBotParams.SetUpdateTable("bot_params", {"bot", "runner_idx", "bet_side", "bet_odds"});
  DataModuleCreate();
}

std::unique_ptr<Tvarneldm> Tvarneldm::CreateWithSchemaForTest(std::string_view schema_sql) {
  return std::unique_ptr<Tvarneldm>(new Tvarneldm(schema_sql));
}

Tvarneldm::~Tvarneldm() {
  RemoveWalletHandlers();
}

nlohmann::json Tvarneldm::ReadConfig() const {
  return ReadConfigFile(ConfigFileName);
}

void Tvarneldm::ReadDBConfig() {
  const nlohmann::json config = ReadConfig();
  TPgSettings& settings = DBConn.Settings();
  settings.HostName = ConfigString(config, "DBHostName", settings.HostName);
  settings.Database = ConfigString(config, "DBName", settings.Database);
  settings.User = ConfigString(config, "DBUser", settings.User);
  settings.Password = ConfigString(config, "DBPass", settings.Password);
  WalletUpdateInterval = ConfigInt32(config, "WalletUpdateInterval", 10);
  BotRunInterval = ConfigInt32(config, "BotRunInterval", 1);
}

void Tvarneldm::DataModuleCreate() {
  ReadDBConfig();
  CheckIntervals(WalletUpdateInterval, BotRunInterval, ConfigFileName);
  try {
    DBConn.Connect();
  } catch (const TPgError&) {
    // Most likely the database does not exist yet; if creating it fails too, the server is out of
    // reach.
  }
  if (!DBConn.Connected()) CreateDatabase();
  WalletId = 1;
}

void Tvarneldm::CreateDatabase() {
  bool created = false;
  try {
    TPgConnection server = TemplateConnection(DBConn.Settings());
    server.Connect();
    server.Exec("CREATE DATABASE " + server.EscapeIdentifier(DBConn.Settings().Database));
    created = true;
    server.Disconnect();
    DBConn.Connect();
    CreateDB.Execute(DBTran);
    DBTran.Commit();
    return;
  } catch (const std::exception&) {
    // The cause is not shown: the caller only learns that the store is out of reach.
  }
  DBTran.Rollback();
  DBConn.Disconnect();
  if (created) {
    // An empty database would be taken as a filled one at the next start.
    try {
      TPgConnection server = TemplateConnection(DBConn.Settings());
      server.Connect();
      server.Exec("DROP DATABASE " + server.EscapeIdentifier(DBConn.Settings().Database));
    } catch (const std::exception&) {
      // Another process may already be connected to it; then it stays, as it would have anyway.
    }
  }
  throw std::runtime_error(kCannotConnect);
}

}  // namespace varnel
