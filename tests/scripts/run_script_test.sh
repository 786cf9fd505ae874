#!/usr/bin/env bash
# scripts/run.sh on a machine as a new user meets it: a local server that takes logins over TCP
# only with a password, and the postgres account that gets in over its own socket.
#   run_script_test.sh SOURCE_DIR PROGRAM
# The first run prints the file to write; written as it stands, the exchange keys filled, the next
# run gets past the database to the login (which fails: no exchange answers here, exit 217). A
# password changed in the file later is given to the server too, and a login the server still
# refuses is said with the server's own reason.
set -euo pipefail
source_dir=$1
program=$2

fail() { echo "FAILED: $*" >&2; exit 1; }
as_postgres() { if [ "$(id -un)" = postgres ]; then "$@"; else runuser -u postgres -- "$@"; fi; }

work=$(mktemp -d /tmp/varnel-runsh.XXXXXX)
chmod 755 "$work"
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
cleanup() {
  as_postgres "$bindir/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port: nothing answers on it now.
free_port() {
  local port
  while :; do
    port=$((30000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# The server as Debian sets one up: password logins over TCP, the socket in its usual folder (run.sh
# reaches the server as the postgres account there), one user whom no rule lets in.
port=$(free_port)
mkdir -p /var/run/postgresql
chown postgres /var/run/postgresql
mkdir -m 700 "$work/data"
chown postgres "$work/data" 2>/dev/null || true
as_postgres "$bindir/initdb" -D "$work/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$work/initdb.log"
sed -i '1i host all shutout 127.0.0.1/32 reject' "$work/data/pg_hba.conf"
as_postgres "$bindir/pg_ctl" -D "$work/data" -l "$work/data/server.log" -w -t 60 \
  -o "-p $port -k /var/run/postgresql -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null

# A stand-in tree for the script: the program is the built one, and its build step does nothing,
# so that the test tries what the script does about the database, not the project's build.
root=$work/root
mkdir -p "$root/scripts" "$root/build/plain/src/bot"
cp "$source_dir/scripts/run.sh" "$source_dir/scripts/deps.sh" "$root/scripts/"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(stand_in NONE)\nadd_custom_target(varnel207)\n' \
  >"$root/CMakeLists.txt"
ln -s "$program" "$root/build/plain/src/bot/varnel207"

# No exchange answers: the run ends at the login, past the database.
nowhere=127.0.0.1:$(free_port)
run() {
  env -u PGHOST -u PGUSER -u PGPASSWORD PGPORT="$port" VARNEL_IDENTITY_HOST="$nowhere" \
    VARNEL_UK_API_HOST="$nowhere" VARNEL_AU_API_HOST="$nowhere" \
    timeout 120 "$root/scripts/run.sh" -m MATCH_ODDS -c "$work/varnel.conf" >"$work/out" 2>"$work/err"
}
expect_login_reached() {
  local status=0
  run || status=$?
  if [ "$status" -ne 217 ] || grep -q "Can not connect" "$work/out" "$work/err"; then
    cat "$work/out" "$work/err" >&2
    fail "$1: status $status, not past the database to the login"
  fi
}

# The first run: no file, so the script prints one to write.
status=0
run || status=$?
[ "$status" -eq 1 ] || fail "a run without its file: status $status"
sed -n '/^{$/,/^}$/p' "$work/err" >"$work/varnel.conf"
grep -q '"DBPass": "[^"]\{16,\}"' "$work/varnel.conf" || fail "the printed file names no password"
sed -i -e 's/"BFAppKey": ""/"BFAppKey": "key"/' -e 's/"BFUser": ""/"BFUser": "user"/' \
  -e 's/"BFPass": ""/"BFPass": "secret"/' "$work/varnel.conf"
expect_login_reached "the printed file written as it stands"

# The user changes the password in the file: the running server is given the new one.
sed -i 's/"DBPass": "[^"]*"/"DBPass": "a-new-one"/' "$work/varnel.conf"
expect_login_reached "a password changed in the file"

# A login no password helps: the server's own reason is said, the program's message stays.
sed -i 's/"DBUser": "[^"]*"/"DBUser": "shutout"/' "$work/varnel.conf"
status=0
run || status=$?
[ "$status" -eq 1 ] || fail "a refused login: status $status"
grep -q 'pg_hba.conf rejects connection' "$work/err" || { cat "$work/err" >&2; fail "no reason said"; }
grep -q 'Can not connect to the PostgresSQL server' "$work/out" "$work/err" ||
  fail "the program's own message is gone"
grep -q 'a-new-one' "$work/out" "$work/err" && fail "the password was shown"
echo "passed"
