// What a test needs to run the real bot program end to end: its configuration file, its store (a
// database on the run's shared server or on a cluster of the test's own), and the program as a
// child process pointed at a fake exchange over verified TLS.
//
// One thread at a time, apart from the child process itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pg_test_database.h"

namespace varnel::testing {

// A database the program uses, reached with libpq directly, apart from the code under test.
struct EndToEndStore {
  std::string host;
  std::string port;
  std::string user;
  std::string database;

  // Runs `sql` and returns the rows of its last statement; throws std::runtime_error.
  std::vector<PgRow> Rows(const std::string& sql) const;
  // The first column of the first row; "NULL" for a NULL, "<none>" when there is no row.
  std::string Scalar(const std::string& sql) const;
  // Each row's columns joined by "|", the rows joined by "\n"; NULL shows as "NULL".
  std::string Table(const std::string& sql) const;
};

// A database of the shared test server, as the program reaches it.
EndToEndStore SharedStore(const std::string& database);

// The machine's local time now, to the second, as the heartbeat column holds it.
std::string LocalNowText();

// Polls `condition` every 100 ms until it holds or `timeout` passes. An exception counts as not
// yet (the store may be down for a while).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A folder of the test's own holding the configuration file; removed with the object.
class EndToEndConfig {
 public:
  // `extra` members override the defaults: the store's connection, both intervals 1 second, the
  // exchange's key and credentials below.
  EndToEndConfig(const EndToEndStore& store, const std::map<std::string, std::string>& extra = {});
  ~EndToEndConfig();
  EndToEndConfig(const EndToEndConfig&) = delete;
  EndToEndConfig& operator=(const EndToEndConfig&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

  // The credentials written into the file; the password needs escaping in a form on purpose.
  static constexpr char kUser[] = "e2e-user";
  static constexpr char kPassword[] = "p&ss w=rd+%";
  static constexpr char kAppKey[] = "e2e-app-key";

 private:
  std::string dir_;
  std::string path_;
};

// The program build/<variant>/src/bot/varnel207.
std::string BotProgram();

// The program's environment for a test: the exchange's three hosts at `exchange_host`, only the
// test CA trusted, libpq's port at the store's.
std::map<std::string, std::string> BotEnvironment(const std::string& exchange_host,
                                                  const EndToEndStore& store);

// The program running as a child with `args` plus "-c <config>"; `extra_env` adds to (or
// replaces) the test's environment for it.
class EndToEndBot {
 public:
  EndToEndBot(const EndToEndConfig& config, const std::string& exchange_host,
              const EndToEndStore& store, std::vector<std::string> args,
              const std::map<std::string, std::string>& extra_env = {});

  ChildProcess& Child() { return *child_; }
  // Waits for the start line and fails the test (returns false) with the output otherwise.
  bool WaitStarted(const std::string& start_line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Sends SIGTERM and waits for the exit status; nullopt when it did not end in time.
  std::optional<int> Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  bool Running();
  // Standard output and error, for failure messages.
  std::string Output();

 private:
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace varnel::testing
