// A query of the store: a statement with named parameters, its rows fetched in full when it is
// opened, a current row, and rows edited or inserted locally and then written back.
//
// A posted row is written to the query's update table: an edited row as one UPDATE that sets every
// column of the query, changed or not, on the row whose key is the key as read (so triggers on
// named columns always fire); an inserted row as one INSERT that names only the columns holding a
// value, so the others take their defaults. The write commits at once (alone when no transaction
// is open, else with the transaction), unless the query caches its updates until ApplyUpdates().
// Column names match without regard to letter case. The query keeps a reference to its
// transaction, which must outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg_params.h"
#include "store/pg_transaction.h"
#include "store/pg_value.h"

namespace varnel {

class TPgQuery;

// One column of a query's current row, or of the row being edited. A NULL reads as 0, false, empty
// text or the zero date-time. A light handle; valid while its query stays open.
class TPgField {
 public:
  const std::string& Name() const;
  bool IsNull() const;
  std::int64_t AsInteger() const;
  std::string AsString() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  std::int64_t AsMoney() const;  // amount x 10 000

  // REQUIRES: the query is editing or inserting a row.
  void SetValue(TSqlValue value) const;
  void SetInteger(std::int64_t value) const { SetValue(SqlInt(value)); }
  void SetString(std::string_view value) const { SetValue(SqlText(value)); }
  void SetBoolean(bool value) const { SetValue(SqlBool(value)); }
  void SetDateTime(TDateTime value) const { SetValue(SqlDateTime(value)); }
  void SetMoney(std::int64_t amount_x10000) const { SetValue(SqlMoney(amount_x10000)); }
  void SetNull() const { SetValue(SqlNull()); }

 private:
  friend class TPgQuery;
  TPgField(TPgQuery& query, int column) : query_(&query), column_(column) {}
  const TSqlValue& Value() const;

  TPgQuery* query_;
  int column_;
};

class TPgQuery {
 public:
  enum class TState { kInactive, kBrowse, kEdit, kInsert };

  // REQUIRES: `transaction` outlives the query.
  explicit TPgQuery(TPgTransaction& transaction, std::string_view sql = {});
  TPgQuery(const TPgQuery&) = delete;
  TPgQuery& operator=(const TPgQuery&) = delete;

  // The table posted rows are written to and the columns of its primary key. Without them the
  // query is read-only.
  void SetUpdateTable(std::string table, std::vector<std::string> key_columns);
  // When on, posted rows stay in the query until ApplyUpdates() writes them all.
  void SetCachedUpdates(bool cached) { cached_updates_ = cached; }

  // Closes the query and replaces its statement; the parameter values are kept.
  void SetSQL(std::string_view sql);
  const std::string& SQL() const { return sql_; }
  TSqlParams& Params() { return params_; }

  // Runs the statement with the current parameter values and fetches every row; the first row is
  // current. A plain SELECT while no transaction is open goes out alone, in autocommit; any other
  // read then ends the transaction unless it holds work not yet committed (an insert run through a
  // query stays pending until the next commit). Throws TPgError with the server's message; the
  // query is then closed.
  void Open();
  // Forgets the rows and any row being edited; unwritten cached updates are lost.
  void Close();
  // Runs the statement again, or opens it.
  void Refresh() { Open(); }
  bool Active() const { return state_ != TState::kInactive; }
  TState State() const { return state_; }

  int RecordCount() const { return static_cast<int>(rows_.size()); }
  bool IsEmpty() const { return rows_.empty(); }
  // True once Next() went past the last row, and for a query without rows; the last row stays
  // current.
  bool Eof() const { return eof_; }
  void First();
  void Next();

  // Throws std::runtime_error when the query has no such column.
  TPgField FieldByName(std::string_view name);
  // -1 when the query has no such column.
  int FieldIndex(std::string_view name) const;
  const std::vector<std::string>& FieldNames() const { return columns_; }

  // Starts editing the current row. REQUIRES: Active() and a current row.
  void Edit();
  // Starts a new row with every column NULL. REQUIRES: Active().
  void Insert();
  // Writes the row being edited or inserted (or keeps it, with cached updates). Throws TPgError
  // with the server's message; the row then stays in editing, and Cancel() drops it.
  void Post();
  void Cancel();
  // Writes every row posted since the last apply, in order, then commits. On an error nothing of
  // them is kept by the server and they stay pending here.
  void ApplyUpdates();
  bool UpdatesPending() const;

 private:
  friend class TPgField;
  enum class TChange { kNone, kModified, kInserted };
  struct TRow {
    std::vector<TSqlValue> values;
    std::vector<TSqlValue> read;  // the row as read: its key finds it on the server
    TChange change = TChange::kNone;
  };

  const TSqlValue& ValueAt(int column) const;
  void SetValueAt(int column, TSqlValue value);
  void RequireTable() const;
  // Sends the row's UPDATE or INSERT: committed at once (alone when no transaction is open), or
  // within the transaction, left for its commit.
  void WriteRow(const TRow& row, bool commit);

  TPgTransaction& transaction_;
  std::string sql_;
  TPgNamedStatement statement_;
  TSqlParams params_;
  std::string table_;
  std::vector<std::string> key_columns_;
  bool cached_updates_ = false;

  TState state_ = TState::kInactive;
  std::vector<std::string> columns_;
  std::vector<TRow> rows_;
  int current_ = 0;
  bool eof_ = true;
  TRow buffer_;  // the row being edited or inserted
};

}  // namespace varnel
