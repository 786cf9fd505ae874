// One connection to the PostgreSQL server: a move-only owner of libpq's PGconn.
//
// The connection is made from key/value settings, never from a built connection string, so a
// value cannot smuggle in further settings; the port is left to libpq's defaults (PGPORT). A
// connection that the server dropped is made again by the next statement. The password is never
// printed or put into an error text. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_result.h"

struct pg_conn;

namespace varnel {

class TPgTransaction;

// What the connection is made from; an empty value is not given to libpq, so its default applies.
//
// The limits keep an unreachable or hung server from stalling the program for ever: a connection
// gives up after ConnectTimeout (the server's startup reply included), a peer that vanished is
// found by TCP keep-alives and by the time-out on unacknowledged data, and the server cancels a
// statement that runs longer than StatementTimeoutMs. A limit of 0 is not given to libpq (no
// limit).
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
  // the server's message when the statement fails.
  TPgResult Exec(std::string_view sql, const TPgValues& values = {});

  // `name` quoted as an SQL identifier. REQUIRES: Connected().
  std::string EscapeIdentifier(std::string_view name) const;

  // The transaction that statements of this connection run in; null when none is attached.
  TPgTransaction* Transaction() const { return transaction_; }

 private:
  friend class TPgTransaction;  // attaches and detaches itself

  struct Deleter {
    void operator()(pg_conn* conn) const;
  };

  TPgSettings settings_;
  std::unique_ptr<pg_conn, Deleter> conn_;
  TPgTransaction* transaction_ = nullptr;
};

}  // namespace varnel
