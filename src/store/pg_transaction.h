// The one transaction of a connection, begun by the first statement after each commit that needs
// one: a read, or a write committed at once, goes out alone while no transaction is open.
//
// A statement that fails rolls the transaction back before its error passes on: the server refuses
// every further statement of an aborted transaction, so going on in it would fail for ever. The
// work not yet committed is lost with it. The destructor rolls back what was not committed. The
// object attaches itself to its connection and must not outlive it. One thread at a time.
#pragma once

#include <string_view>

#include "store/pg_connection.h"
#include "store/pg_result.h"

namespace varnel {

class TPgTransaction {
 public:
  // REQUIRES: `conn` has no transaction attached and outlives this object.
  explicit TPgTransaction(TPgConnection& conn);
  TPgTransaction(const TPgTransaction&) = delete;
  TPgTransaction& operator=(const TPgTransaction&) = delete;
  ~TPgTransaction();

  // Runs one statement in the transaction, beginning it first when none is open. Throws TPgError
  // with the server's message after rolling the transaction back.
  TPgResult Run(std::string_view sql, const TPgValues& values = {});
  // Runs a query's statement. A plain SELECT (or SHOW) while no transaction is open goes out
  // alone, in autocommit: one round trip instead of BEGIN, the statement and COMMIT, and no
  // snapshot or lock outlives it; a SELECT of a function that writes commits on its own, as
  // EndRead() would have committed it. Anything else, or a read within an open transaction, runs as
  // Run() does, and EndRead() follows. Throws TPgError as Run() does.
  TPgResult Read(std::string_view sql, const TPgValues& values = {});
  // Runs one statement and makes it durable before returning: alone, in autocommit, when no
  // transaction is open; otherwise within the open transaction, which it then commits together
  // with the work it held. Throws TPgError; a failure within the transaction rolls it back.
  TPgResult RunCommitted(std::string_view sql, const TPgValues& values = {});
  // Commits the open transaction; does nothing when none is open. The transaction is over even when
  // this throws.
  void Commit();
  // Rolls back the open transaction; never throws.
  void Rollback() noexcept;
  // Commits the open transaction when it has run nothing but reads. A session left idle in a
  // transaction keeps its snapshot and its locks, which block other sessions' schema changes and
  // vacuum; a transaction that holds work not yet committed stays open for the commit that is its
  // own. A read is a statement the server reports as SELECT or SHOW, so a SELECT that locks rows or
  // calls a function that writes counts as one and is committed with it.
  void EndRead();
  bool InTransaction() const { return open_; }
  // True while the open transaction holds work that is not committed.
  bool HoldsWork() const { return holds_work_; }
  TPgConnection& Connection() { return conn_; }

 private:
  TPgConnection& conn_;
  bool open_ = false;
  bool holds_work_ = false;
};

}  // namespace varnel
