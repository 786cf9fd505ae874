/*
 * Ad hoc statements are run and query rows read here. Writes go through the connection's attached
 * transaction if it has one, so that its open state stays right; reads go through a query object
 * that fetches its rows on opening.
 */
#include "store/pg_statements.h"

#include "common/text_utils.h"
#include "store/pg_transaction.h"

namespace varnel {

bool OpenQuery(TPgQuery& query, std::string_view text, const TSqlParams& params) {
  if (text.empty()) return false;
  query.SetSQL(text);
  // Replaces the whole set, as SetSQL keeps the values of the previous statement.
  query.Params() = params;
  query.Open();
  return query.Active() && !query.IsEmpty();
}

bool ExecSQL(TPgConnection& conn, std::string_view text, const TSqlParams& params) {
  if (text.empty()) return true;
  const TPgNamedStatement statement = TranslateNamedParams(text);
  const TPgValues values = params.Bind(statement.Names);
  if (TPgTransaction* transaction = conn.Transaction()) {
    // Alone when the transaction holds nothing: one round trip.
    transaction->RunCommitted(statement.Sql, values);
  } else {
    // With no transaction attached, the statement goes straight to the connection.
    conn.Exec(statement.Sql, values);
  }
  return true;
}

void ReopenQuery(TPgQuery& query, const TSqlValue& value, std::string_view param_name) {
  if (!param_name.empty()) query.Params().Set(param_name, value);
  query.Refresh();
}

std::vector<std::string> FieldValues(TPgQuery& query, std::string_view column,
                                     std::vector<std::string> initial) {
  if (query.IsEmpty()) return initial;
  std::vector<std::string> values;
  try {
    // The handle stores a column index, not a value, so one lookup serves the whole loop.
    const TPgField field = query.FieldByName(column);
    for (query.First(); !query.Eof(); query.Next()) values.push_back(field.AsString());
  } catch (const std::exception&) {
    // Values gathered before the failure are dropped too.
    return {};
  }
  return values;
}

std::string JoinFieldValues(TPgQuery& query, std::string_view column, std::string_view separator) {
  if (query.IsEmpty()) return {};
  return JoinStrings(FieldValues(query, column, {}), false, separator);
}

}  // namespace varnel
