/*
 * Holds the whole result of a read in memory, lets the caller walk and edit its rows, and writes
 * changes back as INSERT or UPDATE statements. Open fills the rows; Edit or Insert then prepares a
 * separate buffer, which fields read and write until Post stores it or Cancel drops it. Without
 * cached updates Post writes the row at once; with them it only marks the row, and ApplyUpdates
 * later writes the marked rows and commits once. Each row keeps the values last read or written
 * beside the current ones, so an UPDATE can find it by its old key.
 */
#include "store/pg_query.h"

#include <stdexcept>

namespace varnel {

namespace {

// ValueAt returns a reference, so the NULL for an empty result needs an object that outlives the
// call.
const TSqlValue kNullValue;

}  // namespace

// --- TPgField ---

const std::string& TPgField::Name() const {
  return query_->columns_[column_];
}

// Looked up at each call, so a field follows the cursor and sees the edit buffer while a row is
// being edited.
const TSqlValue& TPgField::Value() const {
  return query_->ValueAt(column_);
}

bool TPgField::IsNull() const {
  return !Value().has_value();
}

// NULL reads as 0, as it does for money; only IsNull tells the two apart.
std::int64_t TPgField::AsInteger() const {
  return IsNull() ? 0 : TextToInteger(*Value());
}

std::string TPgField::AsString() const {
  return IsNull() ? std::string() : *Value();
}

bool TPgField::AsBoolean() const {
  return IsNull() ? false : TextToBoolean(*Value());
}

TDateTime TPgField::AsDateTime() const {
  return IsNull() ? 0.0 : TextToDateTime(*Value());
}

std::int64_t TPgField::AsMoney() const {
  return IsNull() ? 0 : TextToMoney(*Value());
}

void TPgField::SetValue(TSqlValue value) const {
  query_->SetValueAt(column_, std::move(value));
}

// --- TPgQuery ---

TPgQuery::TPgQuery(TPgTransaction& transaction, std::string_view sql) : transaction_(transaction) {
  SetSQL(sql);
}

void TPgQuery::SetUpdateTable(std::string table, std::vector<std::string> key_columns) {
  table_ = std::move(table);
  key_columns_ = std::move(key_columns);
}

void TPgQuery::SetSQL(std::string_view sql) {
  Close();
  sql_ = std::string(sql);
  statement_ = TranslateNamedParams(sql_);
}

void TPgQuery::Open() {
  // Closing first leaves the query inactive if the read throws. It also discards cached changes
  // that were not applied.
  Close();
  // The rows are all here: a read has no reason to keep the session in a transaction.
  TPgResult result = transaction_.Read(statement_.Sql, params_.Bind(statement_.Names));
  for (int c = 0; c < result.Columns(); ++c) columns_.push_back(result.ColumnName(c));
  rows_.resize(static_cast<std::size_t>(result.Rows()));
  for (int r = 0; r < result.Rows(); ++r) {
    TRow& row = rows_[static_cast<std::size_t>(r)];
    row.values.reserve(columns_.size());
    for (int c = 0; c < result.Columns(); ++c) {
      row.values.push_back(result.IsNull(r, c) ? SqlNull() : SqlText(result.Value(r, c)));
    }
    row.read = row.values;
  }
  state_ = TState::kBrowse;
  First();
}

void TPgQuery::Close() {
  state_ = TState::kInactive;
  columns_.clear();
  rows_.clear();
  buffer_ = TRow();
  current_ = 0;
  eof_ = true;
}

void TPgQuery::First() {
  current_ = 0;
  eof_ = rows_.empty();
}

void TPgQuery::Next() {
  // At the last row the cursor stays put and only eof_ changes, so the fields still show that row.
  if (current_ + 1 < RecordCount()) {
    ++current_;
  } else {
    eof_ = true;
  }
}

int TPgQuery::FieldIndex(std::string_view name) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (SameTextNoCase(columns_[c], name)) return static_cast<int>(c);
  }
  return -1;
}

TPgField TPgQuery::FieldByName(std::string_view name) {
  const int column = FieldIndex(name);
  if (column < 0) throw std::runtime_error("Field " + std::string(name) + " not found");
  return TPgField(*this, column);
}

const TSqlValue& TPgQuery::ValueAt(int column) const {
  if (state_ == TState::kEdit || state_ == TState::kInsert) return buffer_.values[column];
  if (rows_.empty()) return kNullValue;
  return rows_[static_cast<std::size_t>(current_)].values[column];
}

void TPgQuery::SetValueAt(int column, TSqlValue value) {
  if (state_ != TState::kEdit && state_ != TState::kInsert) {
    throw std::runtime_error("Query is not editing a row");
  }
  buffer_.values[column] = std::move(value);
}

void TPgQuery::Edit() {
  if (state_ == TState::kEdit || state_ == TState::kInsert) return;
  if (state_ != TState::kBrowse || rows_.empty()) throw std::runtime_error("Query has no row");
  buffer_ = rows_[static_cast<std::size_t>(current_)];
  state_ = TState::kEdit;
}

void TPgQuery::Insert() {
  if (state_ == TState::kInactive) throw std::runtime_error("Query is not open");
  // An edit that was not posted is lost here.
  Cancel();
  buffer_ = TRow();
  // One NULL per column, so that SetValueAt can index any of them.
  buffer_.values.resize(columns_.size());
  buffer_.change = TChange::kInserted;
  state_ = TState::kInsert;
}

void TPgQuery::Cancel() {
  if (state_ == TState::kEdit || state_ == TState::kInsert) state_ = TState::kBrowse;
  buffer_ = TRow();
}

void TPgQuery::RequireTable() const {
  if (table_.empty()) throw std::runtime_error("Query has no table to write rows to");
}

void TPgQuery::Post() {
  if (state_ != TState::kEdit && state_ != TState::kInsert) return;
  RequireTable();
  // A copy, so that if WriteRow throws, the buffer and the editing state stay as they were and
  // Post can be tried again.
  TRow row = buffer_;
  // An inserted row that is edited before ApplyUpdates stays kInserted, as the table does not have
  // it yet and an UPDATE would find nothing.
  if (state_ == TState::kEdit && row.change == TChange::kNone) row.change = TChange::kModified;
  if (!cached_updates_) {
    WriteRow(row, true);
    row.read = row.values;
    row.change = TChange::kNone;
  }
  if (state_ == TState::kEdit) {
    rows_[static_cast<std::size_t>(current_)] = std::move(row);
  } else {
    rows_.push_back(std::move(row));
    current_ = RecordCount() - 1;
  }
  // An insert into an empty result has to clear the flag that First set.
  eof_ = false;
  state_ = TState::kBrowse;
  buffer_ = TRow();
}

void TPgQuery::ApplyUpdates() {
  if (!UpdatesPending()) return;
  RequireTable();
  for (const TRow& row : rows_) {
    if (row.change != TChange::kNone) WriteRow(row, false);
  }
  // The marks are cleared only after the commit; if a write or the commit throws, the rows still
  // count as pending.
  transaction_.Commit();
  for (TRow& row : rows_) {
    row.read = row.values;
    row.change = TChange::kNone;
  }
}

bool TPgQuery::UpdatesPending() const {
  for (const TRow& row : rows_) {
    if (row.change != TChange::kNone) return true;
  }
  return false;
}

void TPgQuery::WriteRow(const TRow& row, bool commit) {
  TPgConnection& conn = transaction_.Connection();
  conn.Connect();  // the identifiers are quoted by the connection
  const std::string table = conn.EscapeIdentifier(table_);
  std::string sql;
  TPgValues values;
  if (row.change == TChange::kInserted) {
    std::string names;
    std::string slots;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // A NULL column is left out of the INSERT, so the table's own default applies to it.
      if (!row.values[c]) continue;
      values.push_back(row.values[c]);
      names += (names.empty() ? "" : ", ") + conn.EscapeIdentifier(columns_[c]);
      // Numbered by the values pushed so far, so a skipped column leaves no gap: with a and c set
      // and b NULL, the slots are $1 and $2.
      slots += (slots.empty() ? "$" : ", $") + std::to_string(values.size());
    }
    sql = names.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                        : "INSERT INTO " + table + " (" + names + ") VALUES (" + slots + ")";
  } else {
    sql = "UPDATE " + table + " SET ";
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      values.push_back(row.values[c]);
      sql += (c == 0 ? "" : ", ") + conn.EscapeIdentifier(columns_[c]) + " = $" +
             std::to_string(values.size());
    }
    if (key_columns_.empty()) throw std::runtime_error("Query has no key to find its rows by");
    std::string where;
    for (const std::string& key : key_columns_) {
      const int column = FieldIndex(key);
      if (column < 0) throw std::runtime_error("Key field " + key + " not found");
      // Uses the old key value: when id changes from 5 to 7 in a row of id and name, SET gives $1
      // = 7 and WHERE compares id with $3 = 5.
      values.push_back(row.read[static_cast<std::size_t>(column)]);
      where += (where.empty() ? "" : " AND ") + conn.EscapeIdentifier(key) + " = $" +
               std::to_string(values.size());
    }
    sql += " WHERE " + where;
  }
  if (commit) {
    transaction_.RunCommitted(sql, values);
  } else {
    transaction_.Run(sql, values);
  }
}

}  // namespace varnel
