#include "store/pg_transaction.h"

#include <string>

#include "store/pg_error.h"

namespace varnel {

namespace {

// Whether the statement of `result` only read: the tag's first word is all that tells.
bool IsRead(const TPgResult& result) {
  const std::string tag = result.CommandTag();
  const std::string word = tag.substr(0, tag.find(' '));
  return word.empty() || word == "SELECT" || word == "SHOW";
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
