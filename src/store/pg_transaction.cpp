#include "store/pg_transaction.h"

#include <cctype>
#include <string>

#include "store/pg_error.h"
#include "store/pg_params.h"

namespace varnel {

namespace {

// Whether the statement of `result` only read: the tag's first word is all that tells.
bool IsRead(const TPgResult& result) {
  const std::string tag = result.CommandTag();
  const std::string word = tag.substr(0, tag.find(' '));
  return word.empty() || word == "SELECT" || word == "SHOW";
}

// Whether the text is a plain SELECT or SHOW, judged by its first word: a WITH may hide a write
// in one of its parts, so it is not taken as a read.
bool IsPlainRead(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    std::size_t span = 0;
    if (SqlSpanAt(sql, i, span) == TSqlSpan::kComment) {
      i += span;
    } else if (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' ||
               sql[i] == '(') {
      ++i;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end])) != 0) ++end;
  const std::string_view word = sql.substr(i, end - i);
  return SameTextNoCase(word, "select") || SameTextNoCase(word, "show");
}

}  // namespace

TPgTransaction::TPgTransaction(TPgConnection& conn) : conn_(conn) {
  conn_.transaction_ = this;
}

TPgTransaction::~TPgTransaction() {
  Rollback();
  conn_.transaction_ = nullptr;
}

TPgResult TPgTransaction::Run(std::string_view sql, const TPgValues& values) {
  if (!open_) {
    conn_.Exec("BEGIN");
    open_ = true;
  }
  TPgResult result;
  try {
    result = conn_.Exec(sql, values);
  } catch (const TPgError&) {
    Rollback();
    throw;
  }
  if (!IsRead(result)) holds_work_ = true;
  return result;
}

TPgResult TPgTransaction::Read(std::string_view sql, const TPgValues& values) {
  if (!open_ && IsPlainRead(sql)) return conn_.Exec(sql, values);
  TPgResult result = Run(sql, values);
  EndRead();
  return result;
}

TPgResult TPgTransaction::RunCommitted(std::string_view sql, const TPgValues& values) {
  if (!open_) return conn_.Exec(sql, values);
  TPgResult result = Run(sql, values);
  Commit();
  return result;
}

void TPgTransaction::Commit() {
  if (!open_) return;
  open_ = false;
  holds_work_ = false;
  conn_.Exec("COMMIT");
}

void TPgTransaction::EndRead() {
  if (open_ && !holds_work_) Commit();
}

void TPgTransaction::Rollback() noexcept {
  if (!open_) return;
  open_ = false;
  holds_work_ = false;
  // A lost connection took the transaction with it; reconnecting just to roll back would be idle.
  if (!conn_.Connected()) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (...) {
    // Nothing to undo remains when the rollback itself fails: the server ends the transaction
    // with the session.
  }
}

}  // namespace varnel
