#include "store/pg_transaction.h"

#include "store/pg_error.h"

namespace varnel {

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
  try {
    return conn_.Exec(sql, values);
  } catch (const TPgError&) {
    Rollback();
    throw;
  }
}

void TPgTransaction::Commit() {
  if (!open_) return;
  open_ = false;
  conn_.Exec("COMMIT");
}

void TPgTransaction::Rollback() noexcept {
  if (!open_) return;
  open_ = false;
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
