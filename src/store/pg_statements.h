// The statement routines all store code uses for ad hoc statements and for reading queries.
//
// Values always travel as bound parameters, never inside the statement text. Main thread only, as
// the queries and the connection they work on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/pg_connection.h"
#include "store/pg_params.h"
#include "store/pg_query.h"

namespace varnel {

// Closes `query`, gives it `text` and `params`, and opens it. True when it has at least one row.
// An empty text returns false at once and leaves the query as it was. Throws TPgError.
bool OpenQuery(TPgQuery& query, std::string_view text, const TSqlParams& params = {});

// Runs `text` on `conn`; when the connection has a transaction, commits it at once, together with
// the work it held. Returns true; an empty text sends nothing. Throws TPgError.
bool ExecSQL(TPgConnection& conn, std::string_view text, const TSqlParams& params = {});

// Sets the parameter `param_name` (unless empty) to `value`, then runs the query again, or opens
// it.
void ReopenQuery(TPgQuery& query, const TSqlValue& value, std::string_view param_name);

// The column's values as text, one per row in order, leaving the query past its last row; `initial`
// unchanged when the query has no rows. A failure (no such column) gives an empty list.
std::vector<std::string> FieldValues(TPgQuery& query, std::string_view column,
                                     std::vector<std::string> initial);

// The column's values joined by `separator`; empty text when the query has no rows.
std::string JoinFieldValues(TPgQuery& query, std::string_view column, std::string_view separator);

}  // namespace varnel
