// Errors of the PostgreSQL store: the server's or libpq's message, and the SQLSTATE when the server
// gave one. Translating libpq's results into these is done here and nowhere else.
#pragma once

#include <stdexcept>
#include <string>

struct pg_conn;
struct pg_result;

namespace varnel {

class TPgError : public std::runtime_error {
 public:
  TPgError(const std::string& message, std::string sql_state)
      : std::runtime_error(message), sql_state_(std::move(sql_state)) {}

  // Five characters such as "23505"; empty when the error did not come from the server (a lost
  // connection, a refused connection).
  const std::string& SqlState() const { return sql_state_; }

 private:
  std::string sql_state_;
};

// The error of a failed statement: the server's message from `result`, or the connection's message
// when there is no result (out of memory, connection lost).
TPgError ErrorFromResult(const pg_result* result, const pg_conn* conn);

// The error of a failed or lost connection.
TPgError ErrorFromConnection(const pg_conn* conn);

// The error of a statement that the server did not answer by its deadline: that of a lost
// connection (no SQLSTATE), naming the time-out.
TPgError ErrorFromDeadline(int statement_timeout_ms, int margin_ms);

}  // namespace varnel
