// Named parameters: which ":name" texts become positional slots and which stay as written.
#include "store/pg_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

// One translation: names holds an entry for each slot that was made, in slot order, so names[0] is
// the value wanted for $1.
struct TranslateCase {
  const char* text;
  const char* sql;
  std::vector<std::string> names;
};

TEST(PgParamsTest, NamesBecomeSlotsOutsideQuotesAndComments) {
  // A repeated name shares its slot whatever its case, so ":a, :b, :A" needs two values, not
  // three. A double colon is a cast and a colon before a digit, as in a[1:2], starts no name.
  // Slots are numbered from 1 even when the text already holds a $1, so ":x" there becomes $1 too.
  // An unclosed quote runs to the end of the text.
  const TranslateCase cases[] = {
      {"select * from bots where id = :id;", "select * from bots where id = $1;", {"id"}},
      {"(bot = :bot) and (match_time <= :match_time)",
       "(bot = $1) and (match_time <= $2)",
       {"bot", "match_time"}},
      {"select :a, :b, :A", "select $1, $2, $1", {"a", "b"}},
      {"select ':id', \"col:x\", :id", "select ':id', \"col:x\", $1", {"id"}},
      {"select 'it''s :no', :yes", "select 'it''s :no', $1", {"yes"}},
      {"select x::integer, :v::text", "select x::integer, $1::text", {"v"}},
      {"-- :gone\nselect :kept", "-- :gone\nselect $1", {"kept"}},
      {"/* :gone */ select :kept", "/* :gone */ select $1", {"kept"}},
      {"select $$ :gone $$, $q$ :gone $q$, :kept",
       "select $$ :gone $$, $q$ :gone $q$, $1",
       {"kept"}},
      {"select $1, :x", "select $1, $1", {"x"}},
      {"a := :b", "a := $1", {"b"}},
      {"select a[1:2], :p_1", "select a[1:2], $1", {"p_1"}},
      {"select ':unclosed", "select ':unclosed", {}},
  };
  for (const TranslateCase& c : cases) {
    const TPgNamedStatement statement = TranslateNamedParams(c.text);
    EXPECT_EQ(statement.Sql, c.sql) << c.text;
    EXPECT_EQ(statement.Names, c.names) << c.text;
  }
}

TEST(PgParamsTest, ValuesBindByNameWithoutRegardToCase) {
  TSqlParams params{{"Bot", SqlInt(3)}, {"name", SqlText("x")}};
  // Replaces the value stored under "Bot" instead of adding a second entry, which is why 4 and not
  // 3 is bound below.
  params.Set("BOT", SqlInt(4));
  // Values come back in the order of the names asked for. A name without a value gives an empty
  // optional rather than an error.
  const TPgValues values = params.Bind({"bot", "NAME", "missing"});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "4");
  EXPECT_EQ(values[1], "x");
  EXPECT_FALSE(values[2].has_value());
  EXPECT_TRUE(SameTextNoCase("EventsSelectWindow", "eventsselectwindow"));
  EXPECT_FALSE(SameTextNoCase("events", "event"));
}

}  // namespace
}  // namespace varnel
