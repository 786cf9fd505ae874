// Splitting a script into statements: ends at ";" outside quotes, comments dropped, blanks skipped.
#include "store/pg_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot/schema.h"

namespace varnel {
namespace {

// A script and the statements expected from it, in order and without their closing semicolons.
struct ScriptCase {
  const char* text;
  std::vector<std::string> statements;
};

TEST(PgScriptTest, SplitsAtSemicolonsOutsideQuotes) {
  // Empty pieces such as those in ";;\n ;" give no statement, and the last statement needs no
  // semicolon. Inside a quoted function body a doubled quote is an escaped one and does not close
  // the body, so the semicolons in it do not split. Comment marks inside quotes are plain text.
  const ScriptCase cases[] = {
      {"select 1; select 2;", {"select 1", "select 2"}},
      {"select 1;;\n ; select 2", {"select 1", "select 2"}},
      {"-- head; comment\nselect 1; -- tail\n", {"select 1"}},
      {"/* a; b */ select 1 /* c */;", {"select 1"}},
      {"create function f() returns int as '\nbegin x := 1; return ''a;b'';\nend;\n' "
       "language plpgsql;",
       {"create function f() returns int as '\nbegin x := 1; return ''a;b'';\nend;\n' "
        "language plpgsql"}},
      {"select \"odd;name\" from t;", {"select \"odd;name\" from t"}},
      {"select $$ ; $$;", {"select $$ ; $$"}},
      {"select 'a -- not a comment';", {"select 'a -- not a comment'"}},
      {"", {}},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(TPgScript(c.text).Statements(), c.statements) << c.text;
  }
}

TEST(PgScriptTest, TheSchemaHasNoCommentLeftInItsStatements) {
  const std::vector<std::string> statements = TPgScript(kSchemaSql).Statements();
  // front and back below are undefined on an empty vector, so the test stops here if nothing was
  // split out.
  ASSERT_FALSE(statements.empty());
  // rfind with position 0 can match only at the start, which makes this a prefix test. With the
  // check on the last statement it shows that both ends of the schema were kept.
  EXPECT_EQ(statements.front().rfind("create table if not exists market_types", 0), 0u);
  EXPECT_EQ(statements.back().rfind("insert into bot_params", 0), 0u);
  for (const std::string& statement : statements) {
    // Comments inside function bodies belong to the bodies; none may start a statement.
    EXPECT_NE(statement.rfind("--", 0), 0u) << statement;
  }
}

}  // namespace
}  // namespace varnel
