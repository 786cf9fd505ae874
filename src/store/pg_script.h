// An SQL script run statement by statement: the schema of a new database.
//
// Statements end with ";" outside quoted texts; comments are not sent to the server and empty
// statements are skipped. Owns its text. One thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/pg_transaction.h"

namespace varnel {

class TPgScript {
 public:
  explicit TPgScript(std::string_view text = {}) : text_(text) {}

  void SetText(std::string_view text) { text_ = text; }
  const std::string& Text() const { return text_; }

  // The statements without their ";" and without comments, blanks trimmed.
  std::vector<std::string> Statements() const;

  // Runs every statement within `transaction`, in order; the first failure passes its TPgError on
  // (the transaction is then rolled back). Does not commit.
  void Execute(TPgTransaction& transaction) const;

 private:
  std::string text_;
};

}  // namespace varnel
