/*
 * Prepares and runs the bot program for a test. EndToEndConfig writes a configuration file into a
 * fresh folder, BotEnvironment points the program at the fake exchange and the test's store, and
 * EndToEndBot starts it with both as a ChildProcess. EndToEndStore then looks into the database
 * over separate queries, often polled through Eventually. The configuration must outlive the bot,
 * whose working folder is the one its destructor removes.
 */
#include "support/end_to_end_bot.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_ca.h"

namespace varnel::testing {

std::vector<PgRow> EndToEndStore::Rows(const std::string& sql) const {
  return PgRun(PgServer{host, port, user}, database, sql);
}

std::string EndToEndStore::Scalar(const std::string& sql) const {
  const std::vector<PgRow> rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0] ? *rows[0][0] : "NULL";
}

std::string EndToEndStore::Table(const std::string& sql) const {
  std::string text;
  for (const PgRow& row : Rows(sql)) {
    if (!text.empty()) text += "\n";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += "|";
      text += row[c] ? *row[c] : "NULL";
    }
  }
  return text;
}

EndToEndStore SharedStore(const std::string& database) {
  const PgServer server = TestPgServer();
  return {server.host, server.port, server.user, database};
}

std::string LocalNowText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last sleep.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (condition()) return true;
    } catch (const std::exception&) {
      // Not yet: the store may be unreachable for a while.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

EndToEndConfig::EndToEndConfig(const EndToEndStore& store,
                               const std::map<std::string, std::string>& extra) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/varnel-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/varnel.conf";
  nlohmann::ordered_json config = {{"DBHostName", store.host},  {"DBName", store.database},
                                   {"DBUser", store.user},      {"DBPass", ""},
                                   {"WalletUpdateInterval", 1}, {"BotRunInterval", 1},
                                   {"BFAppKey", kAppKey},       {"BFUser", kUser},
                                   {"BFPass", kPassword}};
  // Each extra value is JSON text, not a plain string: 5 becomes a number, while a string must
  // bring its own quotes. Text that does not parse throws.
  for (const auto& [key, value] : extra) config[key] = nlohmann::ordered_json::parse(value);
  // The temporary stream closes at the end of the statement, so the file is complete before a bot
  // can read it.
  std::ofstream(path_) << config.dump(2) << "\n";
}

EndToEndConfig::~EndToEndConfig() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string BotProgram() {
  return BuildDir() + "/src/bot/varnel207";
}

std::map<std::string, std::string> BotEnvironment(const std::string& exchange_host,
                                                  const EndToEndStore& store) {
  const TestCA& ca = TestCA::Instance();
  // The store's port travels as PGPORT because the configuration file has no member for it.
  return {{"VARNEL_UK_API_HOST", exchange_host},   {"VARNEL_AU_API_HOST", exchange_host},
          {"VARNEL_IDENTITY_HOST", exchange_host}, {"SSL_CERT_FILE", ca.ca_cert},
          {"SSL_CERT_DIR", ca.dir + "/empty"},     {"PGPORT", store.port}};
}

EndToEndBot::EndToEndBot(const EndToEndConfig& config, const std::string& exchange_host,
                         const EndToEndStore& store, std::vector<std::string> args,
                         const std::map<std::string, std::string>& extra_env) {
  args.push_back("-c");
  args.push_back(config.Path());
  std::map<std::string, std::string> env = BotEnvironment(exchange_host, store);
  // Applied last, so a test can replace even the exchange hosts or the certificate settings.
  for (const auto& [name, value] : extra_env) env[name] = value;
  child_ = std::make_unique<ChildProcess>(BotProgram(), args, env, config.Dir());
}

bool EndToEndBot::WaitStarted(const std::string& start_line, std::chrono::milliseconds timeout) {
  return child_->WaitForStdout(start_line, timeout);
}

std::optional<int> EndToEndBot::Terminate(std::chrono::milliseconds timeout) {
  child_->Signal(SIGTERM);
  return child_->Wait(timeout);
}

// A zero timeout makes this a poll. Once the output pipes have closed, the same call reaps the
// child and keeps its status, so a later Terminate still gets it.
bool EndToEndBot::Running() {
  return !child_->Wait(std::chrono::milliseconds(0)).has_value();
}

std::string EndToEndBot::Output() {
  return "--- stdout:\n" + child_->Stdout() + "--- stderr:\n" + child_->Stderr();
}

}  // namespace varnel::testing
