/*
 * Builds TPgError values from the three ways a statement or connection can fail: a libpq result, a
 * libpq connection, or the client's own deadline. The functions return the error and leave the
 * throw to the caller.
 */
#include "store/pg_error.h"

#include <libpq-fe.h>

namespace varnel {

namespace {

// libpq ends its messages with a line end, which a caller that prints them does not want.
std::string TrimEnd(const char* text) {
  std::string message = text != nullptr ? text : "";
  // Works on an owned copy, because libpq frees its text with the result or connection, and
  // DropAfter closes the connection before the error is thrown.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

TPgError ErrorFromResult(const pg_result* result, const pg_conn* conn) {
  if (result == nullptr) return ErrorFromConnection(conn);
  std::string message = TrimEnd(PQresultErrorMessage(result));
  if (message.empty()) message = TrimEnd(PQerrorMessage(conn));
  // Last resort when neither message has text: the name of the result's status.
  if (message.empty()) message = PQresStatus(PQresultStatus(result));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return TPgError(message, state != nullptr ? state : "");
}

TPgError ErrorFromConnection(const pg_conn* conn) {
  std::string message = conn != nullptr ? TrimEnd(PQerrorMessage(conn)) : "";
  if (message.empty()) message = "connection to the database server failed";
  return TPgError(message, "");
}

TPgError ErrorFromDeadline(int statement_timeout_ms, int margin_ms) {
  // With 30000 and 5000 the text says "no answer within 35000 ms".
  return TPgError("connection to the database server lost: no answer within " +
                      std::to_string(statement_timeout_ms + margin_ms) + " ms (statement timeout " +
                      std::to_string(statement_timeout_ms) + " ms plus " +
                      std::to_string(margin_ms) + " ms)",
                  "");
}

}  // namespace varnel
