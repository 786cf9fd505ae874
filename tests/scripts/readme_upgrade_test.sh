#!/usr/bin/env bash
# The README's commands for a database made by an earlier build, taken as the README renders them
# and pasted into bash as a user pastes them, bring a database made by the first build's schema to
# what the current schema makes: the same columns, functions and triggers, and bets per event
# counted as the current functions count them. Pasted twice, they change nothing more.
#   readme_upgrade_test.sh SOURCE_DIR
# Uses the test run's server (VARNEL_TEST_PGHOST, VARNEL_TEST_PGPORT, VARNEL_TEST_PGUSER).
set -euo pipefail
source_dir=$1
export PGHOST=${VARNEL_TEST_PGHOST:?} PGPORT=${VARNEL_TEST_PGPORT:?} PGUSER=${VARNEL_TEST_PGUSER:?}
unset PGDATABASE PGPASSWORD

fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/varnel-upgrade.XXXXXX)
earlier=varnel_upgrade_earlier_$$
current=varnel_upgrade_current_$$
cleanup() {
  for database in "$earlier" "$current"; do
    psql -qd postgres -c "drop database if exists $database with (force)" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The fenced blocks right after the paragraph on an earlier build's database, as a Markdown
# renderer reads them: a fence is closed only by a line of backticks alone, so a stray opening
# fence is part of the block.
awk '
  !found { if (/made by an earlier build/) found = 1; next }
  in_block { if (/^ *```+ *$/) { in_block = 0; blocks++ } else print; next }
  /^ *```/ { in_block = 1; next }
  blocks && NF { exit }
' "$source_dir/README.md" >"$work/upgrade.sh"
[ -s "$work/upgrade.sh" ] || fail "README holds no upgrade commands after its paragraph on them"

# The README names the user's database; the test's stands in for it.
mkdir "$work/bin"
real_psql=$(command -v psql)
cat >"$work/bin/psql" <<EOF
#!/usr/bin/env bash
args=()
for arg in "\$@"; do [ "\$arg" = morvane ] && arg=\$UPGRADE_DATABASE; args+=("\$arg"); done
exec "$real_psql" "\${args[@]}"
EOF
chmod +x "$work/bin/psql"

# A database as a build makes it, with a runner position of 3 bets beside one of -2 bets.
make_database() {
  psql -qd postgres -c "create database $1 template template0" >/dev/null
  psql -qd "$1" -v ON_ERROR_STOP=1 -f "$2" >/dev/null
  psql -qd "$1" -v ON_ERROR_STOP=1 -c "insert into bot_params (bot, runner_idx, bet_side, bet_odds, bets)
    values (6, 0, false, 1.5, 3), (6, 0, false, 2.5, -2), (6, 1, false, 3.5, 2)" >/dev/null
}
make_database "$earlier" "$source_dir/tests/scripts/first_build_schema.sql"
make_database "$current" "$source_dir/src/bot/schema.sql"

paste_upgrade() {
  (cd "$source_dir" && PATH="$work/bin:$PATH" UPGRADE_DATABASE=$earlier \
    bash --norc --noprofile -e -o pipefail -s <"$work/upgrade.sh") >"$work/paste.log" 2>&1 ||
    { cat "$work/upgrade.sh" "$work/paste.log" >&2; fail "$1: the pasted commands failed"; }
}

# What a database is made of, in an order that does not depend on how it was made.
shape() {
  psql -XAtqd "$1" -v ON_ERROR_STOP=1 <<'SQL'
select 'column', table_name, column_name, data_type, coalesce(column_default, ''), is_nullable
  from information_schema.columns where table_schema = 'public' order by 2, 3;
select 'function', proname, md5(prosrc) from pg_proc
  where pronamespace = 'public'::regnamespace order by 2;
select 'trigger', tgname, pg_get_triggerdef(oid) from pg_trigger where not tgisinternal order by 2;
select 'bets_per_event', id, bets_per_event from bots order by id;
SQL
}

paste_upgrade "the first paste"
diff <(shape "$current") <(shape "$earlier") >"$work/diff" ||
  { cat "$work/diff" >&2; fail "the upgraded database differs from a new one (< new, > upgraded)"; }
paste_upgrade "the second paste"
diff <(shape "$current") <(shape "$earlier") >"$work/diff" ||
  { cat "$work/diff" >&2; fail "a second paste changed the database"; }
echo "passed"
