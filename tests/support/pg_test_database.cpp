/*
 * Creates and drops throwaway PostgreSQL databases for tests and runs SQL in them through libpq.
 * Each helper that talks to the server opens a connection of its own and closes it on return, so
 * no session state passes from one call to the next. Creating and dropping go through the postgres
 * database, while a test's script and queries run inside the new one. Apart from this, a lock on a
 * file named after the server's port admits one holder at a time, across processes.
 */
#include "support/pg_test_database.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace varnel::testing {

namespace {

// libpq wants PQfinish even for a connection that failed, so the pointer owns it from the start.
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

ConnPtr Connect(const PgServer& server, const std::string& database) {
  // A server that is down (a test may have stopped it) fails the test's read instead of hanging it.
  const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
  const char* values[] = {server.host.c_str(),
                          server.port.c_str(),
                          server.user.c_str(),
                          database.c_str(),
                          "10",
                          nullptr};
  ConnPtr conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test connection to " + database + ": " + PQerrorMessage(conn.get()));
  }
  // Notices are dropped; by default libpq prints them to stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

ConnPtr Connect(const std::string& database) {
  return Connect(TestPgServer(), database);
}

// Adds the quotes and doubles those inside, so my"db becomes "my""db". The buffer belongs to
// libpq, hence the copy and PQfreemem.
std::string QuoteIdentifier(PGconn* conn, const std::string& name) {
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  std::string text(quoted);
  PQfreemem(quoted);
  return text;
}

}  // namespace

PgServer TestPgServer() {
  PgServer server{Env("VARNEL_TEST_PGHOST"), Env("VARNEL_TEST_PGPORT"), Env("VARNEL_TEST_PGUSER")};
  // For an empty setting libpq would fall back on its defaults and might reach some other server.
  if (server.host.empty() || server.port.empty() || server.user.empty()) {
    throw std::runtime_error(
        "VARNEL_TEST_PGHOST, VARNEL_TEST_PGPORT and VARNEL_TEST_PGUSER must name the test server "
        "(scripts/test.sh sets them)");
  }
  return server;
}

void UseTestPgPort() {
  // PGPORT is the port libpq uses when none is given. This changes the environment of the whole
  // process, so no other thread should be reading it meanwhile.
  setenv("PGPORT", TestPgServer().port.c_str(), 1);
}

// The process id keeps parallel test processes apart, the counter the calls within one: prefix "t"
// in process 4321 gives t_4321_1, then t_4321_2.
std::string UniqueDatabaseName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::vector<PgRow> PgRun(const std::string& database, const std::string& sql) {
  return PgRun(TestPgServer(), database, sql);
}

std::vector<PgRow> PgRun(const PgServer& server, const std::string& database,
                         const std::string& sql) {
  ConnPtr conn = Connect(server, database);
  // The simple protocol: a script of several statements runs as one implicit transaction.
  PGresult* raw = PQexec(conn.get(), sql.c_str());
  ResultPtr last(raw);
  for (PGresult* next; (next = PQgetResult(conn.get())) != nullptr;) last.reset(next);
  // Only the last result remains, so rows of earlier statements are not returned; an error ends
  // the script and becomes that result. SQL with no statement in it reports an empty query and
  // throws as well.
  const ExecStatusType status = PQresultStatus(last.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("test statement failed: ") +
                             PQresultErrorMessage(last.get()));
  }
  std::vector<PgRow> rows;
  for (int r = 0; r < PQntuples(last.get()); ++r) {
    PgRow row;
    for (int c = 0; c < PQnfields(last.get()); ++c) {
      // PQgetvalue gives an empty string for NULL, so NULL has to be told apart here; it becomes
      // an empty optional.
      if (PQgetisnull(last.get(), r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(PQgetvalue(last.get(), r, c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool DatabaseExists(const std::string& name) {
  ConnPtr conn = Connect("postgres");
  const char* values[] = {name.c_str()};
  ResultPtr result(PQexecParams(conn.get(), "select 1 from pg_database where datname = $1", 1,
                                nullptr, values, nullptr, nullptr, 0));
  // A failed query counts as "does not exist", while a failed connection throws from Connect.
  return PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) > 0;
}

void DropDatabase(const std::string& name) {
  ConnPtr conn = Connect("postgres");
  // An identifier cannot be a query parameter, hence the quoting. FORCE ends sessions a test left
  // open, which would otherwise make the drop fail, and IF EXISTS lets a test drop the database
  // itself beforehand.
  const std::string sql =
      "DROP DATABASE IF EXISTS " + QuoteIdentifier(conn.get(), name) + " WITH (FORCE)";
  ResultPtr result(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("test drop of " + name + ": " + PQresultErrorMessage(result.get()));
  }
}

TPgTestDatabase::TPgTestDatabase(std::string_view script, std::string_view prefix)
    : name_(UniqueDatabaseName(prefix)) {
  {
    ConnPtr conn = Connect("postgres");
    // template0: nobody is ever connected to it, so parallel creations do not wait on each other.
    const std::string sql =
        "CREATE DATABASE " + QuoteIdentifier(conn.get(), name_) + " TEMPLATE template0";
    ResultPtr result(PQexec(conn.get(), sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      throw std::runtime_error("test database " + name_ + ": " +
                               PQresultErrorMessage(result.get()));
    }
  }
  if (!script.empty()) {
    try {
      PgRun(name_, std::string(script));
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the new database is
      // dropped here.
      DropDatabase(name_);
      throw;
    }
  }
}

TPgTestDatabase::~TPgTestDatabase() {
  try {
    DropDatabase(name_);
  } catch (const std::exception&) {
    // A database left behind does not change any test's result; the cluster is thrown away.
  }
}

std::string TPgTestDatabase::Scalar(const std::string& sql) const {
  const std::vector<PgRow> rows = Run(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0] ? *rows[0][0] : "NULL";
}

TTemplateDatabaseLock::TTemplateDatabaseLock() {
  const std::string path = "/tmp/varnel-template1-" + TestPgServer().port + ".lock";
  // The lock belongs to this open file, so two holders within one process exclude each other too.
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock on.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  // Waits without a limit for the current holder; a signal only restarts the wait.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
  }
}

TTemplateDatabaseLock::~TTemplateDatabaseLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace varnel::testing
