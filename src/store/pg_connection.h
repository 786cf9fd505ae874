// One connection to the PostgreSQL server: a move-only owner of libpq's PGconn.
//
// The connection is made from key/value settings, never from a built connection string, so a
// value cannot smuggle in further settings; the port is left to libpq's defaults (PGPORT). A
// connection that the server dropped is made again by the next statement, and so is one that a
// statement gave up at its deadline. The password is never printed or put into an error text. One
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_error.h"
#include "store/pg_result.h"

struct pg_conn;

namespace varnel {

class TPgTransaction;

// What the connection is made from; an empty value is not given to libpq, so its default applies.
//
// The limits keep an unreachable or hung server from stalling the program for ever: a connection
// gives up after ConnectTimeout (the server's startup reply included), a peer that vanished is
// found by TCP keep-alives and by the time-out on unacknowledged data, and the server cancels a
// statement that runs longer than StatementTimeoutMs. A server that answers nothing at all
// (stopped, or cut off while the kernel still answers the keep-alives) cancels nothing, so the
// client gives each statement up itself kStatementDeadlineMarginMs after StatementTimeoutMs. A
// limit of 0 is not given to libpq (no limit).
struct TPgSettings {
  std::string HostName;
  std::string Database;
  std::string User;
  std::string Password;
  std::int32_t ConnectTimeout = 10;       // seconds; libpq waits at least 2
  std::int32_t KeepAlivesIdle = 30;       // seconds of silence before the first probe
  std::int32_t KeepAlivesInterval = 10;   // seconds between probes
  std::int32_t KeepAlivesCount = 3;       // probes lost before the connection counts as broken
  std::int32_t TcpUserTimeoutMs = 60000;  // sent data left unacknowledged this long breaks it
  std::int32_t StatementTimeoutMs = 30000;
};

// A statement's parameter values in their text form, $1 first; nullopt is NULL.
using TPgValues = std::vector<std::optional<std::string>>;

class TPgConnection {
 public:
  // How long after its statement_timeout a statement that the server does not answer is given up.
  static constexpr std::int32_t kStatementDeadlineMarginMs = 5000;

  TPgConnection() = default;
  explicit TPgConnection(TPgSettings settings) : settings_(std::move(settings)) {}
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;
  ~TPgConnection();

  // REQUIRES: not connected; takes effect at the next Connect().
  TPgSettings& Settings() { return settings_; }
  const TPgSettings& Settings() const { return settings_; }

  // Opens the connection; does nothing when it is open. Throws TPgError with libpq's message.
  void Connect();
  void Disconnect();
  // True while the connection is open and has not been found broken.
  bool Connected() const;

  // Runs one statement with its values bound as parameters; their types are inferred by the
  // server. Connects first when the connection is closed or was found broken. Throws TPgError with
  // the server's message when the statement fails. When the server has not answered by the
  // statement's deadline (StatementTimeoutMs plus kStatementDeadlineMarginMs; none when the
  // time-out is 0), the connection is dropped and the statement fails as on a lost connection (no
  // SQLSTATE) with a message that names the time-out; the next statement connects again.
  TPgResult Exec(std::string_view sql, const TPgValues& values = {});

  // `name` quoted as an SQL identifier. REQUIRES: Connected().
  std::string EscapeIdentifier(std::string_view name) const;

  // The transaction that statements of this connection run in; null when none is attached.
  TPgTransaction* Transaction() const { return transaction_; }

  // Statements sent so far, BEGIN and COMMIT among them: each is one round trip to the server.
  std::int64_t StatementsSentForTest() const { return statements_sent_; }

 private:
  friend class TPgTransaction;  // attaches and detaches itself

  struct Deleter {
    void operator()(pg_conn* conn) const;
  };

  // Drops the connection, which a failed or abandoned statement leaves in no known state, and
  // returns `error` for throwing.
  TPgError DropAfter(TPgError error);

  TPgSettings settings_;
  std::unique_ptr<pg_conn, Deleter> conn_;
  TPgTransaction* transaction_ = nullptr;
  std::int64_t statements_sent_ = 0;
};

}  // namespace varnel
