#include "store/pg_connection.h"

#include <libpq-fe.h>

#include <deque>
#include <string>
#include <vector>

#include "store/pg_error.h"

namespace varnel {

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
  pg_result* raw = PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()), nullptr,
                                params.data(), nullptr, nullptr, 0);
  if (raw == nullptr) throw ErrorFromConnection(conn_.get());
  TPgResult result(raw);
  const ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    throw ErrorFromResult(raw, conn_.get());
  }
  return result;
}

std::string TPgConnection::EscapeIdentifier(std::string_view name) const {
  char* escaped = PQescapeIdentifier(conn_.get(), name.data(), name.size());
  if (escaped == nullptr) throw ErrorFromConnection(conn_.get());
  std::string quoted(escaped);
  PQfreemem(escaped);
  return quoted;
}

}  // namespace varnel
