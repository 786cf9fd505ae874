// Named parameters of statements: ":name" in the text, a value per name.
//
// The statement text is turned into libpq's positional form ($1, $2, ...) once per text; the values
// are always sent apart from the text, never spliced into it. Names match without regard to the
// letter case of ASCII letters. Plain values; one thread at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/pg_connection.h"
#include "store/pg_value.h"

namespace varnel {

// True when `a` and `b` are equal apart from the letter case of ASCII letters.
bool SameTextNoCase(std::string_view a, std::string_view b);

// What starts at text[at]: a quoted text or identifier ('...', "...", $tag$...$tag$), a comment
// (-- to the line end, /* ... */), or neither. `length` is set to the bytes it spans (to the end of
// the text when it is never closed).
enum class TSqlSpan { kPlain, kQuoted, kComment };
TSqlSpan SqlSpanAt(std::string_view text, std::size_t at, std::size_t& length);

struct TPgNamedStatement {
  std::string Sql;                 // the text with $1, $2, ... in place of the names
  std::vector<std::string> Names;  // Names[i] is the name of $i+1; a name used twice has one slot
};

// Replaces every ":name" outside quoted texts, quoted identifiers and comments by its slot. A
// double colon (a cast such as "::integer") and ":=" stay as they are.
TPgNamedStatement TranslateNamedParams(std::string_view text);

class TSqlParams {
 public:
  TSqlParams() = default;
  TSqlParams(std::initializer_list<std::pair<std::string, TSqlValue>> values);

  // Adds the name or replaces its value.
  void Set(std::string_view name, TSqlValue value);
  // The value of `name`; null when it was never set.
  const TSqlValue* Find(std::string_view name) const;
  void Clear() { values_.clear(); }

  // The values in the order of `names`; a name that was never set is sent as NULL.
  TPgValues Bind(const std::vector<std::string>& names) const;

 private:
  std::vector<std::pair<std::string, TSqlValue>> values_;
};

}  // namespace varnel
