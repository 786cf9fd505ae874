#include "store/pg_connection.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/pg_error.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
  void operator()(pg_result* result) const { PQclear(result); }
};
using ResultHolder = std::unique_ptr<pg_result, ResultDeleter>;

// The error of a connection that failed during a statement: the server's own error, when it sent
// one before it closed the connection, says more than libpq's "connection lost".
TPgError LostDuring(const ResultHolder& error, const pg_conn* conn) {
  return error ? ErrorFromResult(error.get(), conn) : ErrorFromConnection(conn);
}

// Waits until `socket` is ready for `events`; false once `deadline` has passed first. A signal does
// not end the wait: the deadline bounds it anyway, and the caller looks at its stop flag after.
bool WaitForSocket(int socket, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // Rounded up: a wait cut short would spin on a time-out of 0 until the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd entry{socket, events, 0};
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // libpq's own call then reports the failure
  }
}

}  // namespace

void TPgConnection::Deleter::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

TPgConnection::~TPgConnection() = default;

void TPgConnection::Connect() {
  if (Connected()) return;
  conn_.reset();
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", settings_.HostName);
  add("dbname", settings_.Database);
  add("user", settings_.User);
  add("password", settings_.Password);
  // The texts of the numbers live until the connection is made; a deque keeps them in place.
  std::deque<std::string> numbers;
  auto add_limit = [&](const char* key, std::int32_t value, const std::string& prefix = {}) {
    if (value <= 0) return;
    numbers.push_back(prefix + std::to_string(value));
    keys.push_back(key);
    values.push_back(numbers.back().c_str());
  };
  add_limit("connect_timeout", settings_.ConnectTimeout);
  keys.push_back("keepalives");
  values.push_back("1");
  add_limit("keepalives_idle", settings_.KeepAlivesIdle);
  add_limit("keepalives_interval", settings_.KeepAlivesInterval);
  add_limit("keepalives_count", settings_.KeepAlivesCount);
  add_limit("tcp_user_timeout", settings_.TcpUserTimeoutMs);
  // A session setting given at the start, so that it also holds after a reconnect.
  add_limit("options", settings_.StatementTimeoutMs, "-c statement_timeout=");
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: a database name is only ever a name, never a connection string.
  std::unique_ptr<pg_conn, Deleter> conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
    throw ErrorFromConnection(conn.get());
  }
  // libpq would print the server's notices and warnings to standard error; the bot keeps its
  // output to its own lines.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  // Non-blocking, so that neither a statement's send nor the farewell of PQfinish can wait on a
  // full socket to a server that no longer reads: Exec waits itself, up to its deadline.
  if (PQsetnonblocking(conn.get(), 1) != 0) throw ErrorFromConnection(conn.get());
  conn_ = std::move(conn);
}

void TPgConnection::Disconnect() {
  conn_.reset();
}

bool TPgConnection::Connected() const {
  return conn_ != nullptr && PQstatus(conn_.get()) == CONNECTION_OK;
}

TPgResult TPgConnection::Exec(std::string_view sql, const TPgValues& values) {
  // A server restart leaves the connection broken; the statement that met it has already reported
  // the server's message, so this one starts afresh rather than failing for ever.
  Connect();
  std::vector<const char*> params;
  params.reserve(values.size());
  for (const auto& value : values) params.push_back(value ? value->c_str() : nullptr);
  const std::string text(sql);
  // The server ends a statement at its statement_timeout, but a server that is stopped or cut off
  // answers nothing, and the kernel still answers the keep-alives; the client's own deadline, a
  // margin later, keeps the bot (and its stop) from waiting for ever.
  std::optional<Clock::time_point> deadline;
  if (settings_.StatementTimeoutMs > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(settings_.StatementTimeoutMs) +
               std::chrono::milliseconds(kStatementDeadlineMarginMs);
  }
  pg_conn* conn = conn_.get();
  ++statements_sent_;
  if (PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                        nullptr, nullptr, 0) == 0) {
    throw DropAfter(ErrorFromConnection(conn));
  }
  // The results as PQexecParams would give them: the first error, or else the last result.
  ResultHolder result;
  ResultHolder error;
  for (;;) {
    // Reads what the server sent until a whole result is there; the statement's text may still
    // be going out.
    for (;;) {
      const int unsent = PQflush(conn);
      if (unsent < 0) throw DropAfter(LostDuring(error, conn));
      if (PQconsumeInput(conn) == 0) throw DropAfter(LostDuring(error, conn));
      if (unsent == 0 && PQisBusy(conn) == 0) break;
      const short events = static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0));
      if (!WaitForSocket(PQsocket(conn), events, deadline)) {
        throw DropAfter(
            ErrorFromDeadline(settings_.StatementTimeoutMs, kStatementDeadlineMarginMs));
      }
    }
    ResultHolder next(PQgetResult(conn));
    if (next == nullptr) break;
    const ExecStatusType status = PQresultStatus(next.get());
    const bool failed =
        status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
    if (!failed) {
      result = std::move(next);
    } else if (error == nullptr) {
      error = std::move(next);
    }
  }
  if (error != nullptr) throw ErrorFromResult(error.get(), conn);
  if (result == nullptr) throw DropAfter(ErrorFromConnection(conn));
  return TPgResult(result.release());
}

TPgError TPgConnection::DropAfter(TPgError error) {
  // The connection is in no known state: what the server still sends would be read as the answer
  // to the next statement. Its socket is non-blocking, so finishing it cannot hang. No cancel
  // request is sent: libpq's PQcancel waits for the server that is not answering, and the
  // server's own statement_timeout, or the closed connection, ends the statement there.
  conn_.reset();
  return error;
}

std::string TPgConnection::EscapeIdentifier(std::string_view name) const {
  char* escaped = PQescapeIdentifier(conn_.get(), name.data(), name.size());
  if (escaped == nullptr) throw ErrorFromConnection(conn_.get());
  std::string quoted(escaped);
  PQfreemem(escaped);
  return quoted;
}

}  // namespace varnel
