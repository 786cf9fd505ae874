// The PostgreSQL server of the test run, and databases of their own for tests.
//
// The server is the one the test script started (VARNEL_TEST_PGHOST, VARNEL_TEST_PGPORT,
// VARNEL_TEST_PGUSER). Each TPgTestDatabase has a name unique to its process and test, so tests can
// run in parallel; it is dropped with the object. The checks here go through libpq directly, apart
// from the code under test. One thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

struct PgServer {
  std::string host;
  std::string port;
  std::string user;
};

// The test run's server; throws std::runtime_error when the environment does not name one.
PgServer TestPgServer();

// Points libpq's default port (PGPORT) at the test server: the code under test leaves the port to
// libpq, as the program does.
void UseTestPgPort();

// "<prefix>_<pid>_<counter>": unique among the tests that run at the same time.
std::string UniqueDatabaseName(std::string_view prefix);

using PgRow = std::vector<std::optional<std::string>>;

// Runs `sql` (one or more statements, no parameters) in database `database` of the test server and
// returns the rows of the last statement. Throws std::runtime_error with the server's message.
std::vector<PgRow> PgRun(const std::string& database, const std::string& sql);
// The same on another server, such as a throwaway cluster of a test's own.
std::vector<PgRow> PgRun(const PgServer& server, const std::string& database,
                         const std::string& sql);

bool DatabaseExists(const std::string& name);
// Drops the database, ending its sessions first; nothing happens when it does not exist.
void DropDatabase(const std::string& name);

// Held by a test while the code under test creates a database the way the program does, from the
// server's template1: PostgreSQL refuses to copy template1 while another session is connected to
// it, so two such tests at the same time would fail each other. An exclusive lock on a file named
// after the test server, across the test processes that ctest runs in parallel.
class TTemplateDatabaseLock {
 public:
  TTemplateDatabaseLock();
  ~TTemplateDatabaseLock();
  TTemplateDatabaseLock(const TTemplateDatabaseLock&) = delete;
  TTemplateDatabaseLock& operator=(const TTemplateDatabaseLock&) = delete;

 private:
  int fd_ = -1;
};

class TPgTestDatabase {
 public:
  // Creates an empty database and runs `script` in it (several statements allowed) when given.
  explicit TPgTestDatabase(std::string_view script = {}, std::string_view prefix = "varnel_test");
  ~TPgTestDatabase();
  TPgTestDatabase(const TPgTestDatabase&) = delete;
  TPgTestDatabase& operator=(const TPgTestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  std::vector<PgRow> Run(const std::string& sql) const { return PgRun(name_, sql); }
  // The first column of the first row; "NULL" for a NULL, "<none>" when there is no row.
  std::string Scalar(const std::string& sql) const;

 private:
  std::string name_;
};

}  // namespace varnel::testing
