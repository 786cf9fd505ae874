/*
 * Splits the script in one pass, jumping over comments and quoted texts as whole spans, then runs
 * the pieces in order through the transaction.
 */
#include "store/pg_script.h"

#include "common/text_utils.h"
#include "store/pg_params.h"

namespace varnel {

std::vector<std::string> TPgScript::Statements() const {
  std::vector<std::string> statements;
  std::string current;
  const std::string_view text = text_;
  auto finish = [&] {
    std::string statement = Trim(current);
    if (!statement.empty()) statements.push_back(std::move(statement));
    current.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t span = 0;
    const TSqlSpan kind = SqlSpanAt(text, i, span);
    if (kind == TSqlSpan::kComment) {
      current += ' ';  // a comment still separates the words around it
    } else if (kind == TSqlSpan::kQuoted) {
      // Copied whole, so a ';' inside quotes never reaches the test below and cannot end the
      // statement.
      current.append(text.substr(i, span));
    } else if (text[i] == ';') {
      finish();
      span = 1;
    } else {
      span = 1;
      current += text[i];
    }
    i += span;
  }
  // The last statement may lack its ';'.
  finish();
  return statements;
}

void TPgScript::Execute(TPgTransaction& transaction) const {
  for (const std::string& statement : Statements()) transaction.Run(statement);
}

}  // namespace varnel
