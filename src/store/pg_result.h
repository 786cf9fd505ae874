// The result of one statement: a move-only owner of libpq's PGresult, with its rows as text.
//
// Values are in libpq's text form; a NULL is told apart by IsNull. Whoever holds the object owns
// the result; it is freed with the object. Not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pg_result;

namespace varnel {

class TPgResult {
 public:
  TPgResult() = default;
  // Takes ownership of `result` (may be null).
  explicit TPgResult(pg_result* result);

  bool Empty() const { return result_ == nullptr; }
  int Rows() const;
  int Columns() const;
  // Column names as the server gives them (unquoted identifiers in lower case).
  std::string ColumnName(int column) const;
  bool IsNull(int row, int column) const;
  // The text form of the value; empty for NULL.
  std::string_view Value(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE; 0 for other statements.
  std::int64_t AffectedRows() const;
  // The server's command tag, such as "SELECT 3" or "INSERT 0 1"; empty without a result.
  std::string CommandTag() const;

 private:
  struct Deleter {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Deleter> result_;
};

}  // namespace varnel
