#!/usr/bin/env bash
# Builds the bot and runs it; every argument is passed on to it: scripts/run.sh -m MATCH_ODDS -c my.conf
#
# On a fresh machine it first sets up what the run needs: without the configuration file it says
# what to write there (with a new password for the database user) and stops; when the file names
# this machine's database server, it installs and starts the local PostgreSQL service when none
# answers, and gives the server the configured login whenever it refuses it (the program creates
# its database itself at its first start). A login that still fails is said, with the server's
# own reason, before the program runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" >&2
# Only the program: a run must not wait for, or fail on, the tests and benchmarks.
cmake -S "$root" -B "$root/build/plain" -DVARNEL_SANITIZE="" >/dev/null
cmake --build "$root/build/plain" -j "$(nproc)" --target varnel207 >&2
bot="$root/build/plain/src/bot/varnel207"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
as_postgres() { if [ -z "$sudo" ]; then runuser -u postgres -- "$@"; else sudo -u postgres "$@"; fi; }

# The configuration file as the program finds it: the last -c wins, else the last --config=.
config=/etc/varnel/varnel.conf short="" long=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -h | --help | -v | --version) exec "$bot" "$@" ;;  # no configuration needed
    -c) next=${args[i + 1]-}; [[ $next == -* ]] && next=""; short="set:$next" ;;
    --config=*) long="set:${args[i]#--config=}" ;;
  esac
done
[ -n "$long" ] && config=${long#set:}
[ -n "$short" ] && config=${short#set:}

if [ ! -f "$config" ]; then
  # A local server takes no empty password over TCP, so the file to write comes with a new one,
  # which this script gives the local server at the next run.
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  cat >&2 <<EOF
No configuration file at $config. Write one there (keys left out keep these defaults;
WalletUpdateInterval and BotRunInterval are seconds; BF* are your exchange application key and login;
DBPass is a new password, which scripts/run.sh gives the database user on this machine's server):
{
  "DBHostName": "127.0.0.1", "DBName": "morvane", "DBUser": "postgres", "DBPass": "$password",
  "WalletUpdateInterval": 10, "BotRunInterval": 1,
  "BFAppKey": "", "BFUser": "", "BFPass": ""
}
EOF
  exit 1
fi

# The string under a key, or the default when the key is missing or holds no string (as the
# program reads it).
conf() {
  local bad="$config is no JSON object; the program would refuse it too."
  if command -v python3 >/dev/null; then
    python3 -c 'import json, sys
v = json.JSONDecoder().raw_decode(open(sys.argv[1]).read().lstrip())[0].get(sys.argv[2])
print(v if isinstance(v, str) else sys.argv[3])' "$config" "$1" "$2" 2>/dev/null || { echo "$bad" >&2; exit 1; }
  elif command -v jq >/dev/null; then
    jq -er --arg k "$1" --arg d "$2" 'if (.[$k] | type) == "string" then .[$k] else $d end' \
      "$config" 2>/dev/null || { echo "$bad" >&2; exit 1; }
  else
    local found
    found=$(grep -o "\"$1\"[[:space:]]*:[[:space:]]*\"[^\"]*\"" "$config" | tail -n 1) || true
    if [ -n "$found" ]; then found=${found%\"}; echo "${found##*\"}"; else echo "$2"; fi
  fi
}
host=$(conf DBHostName 127.0.0.1) user=$(conf DBUser postgres) pass=$(conf DBPass "")
port=${PGPORT:-5432}

case "$host" in
  127.0.0.1 | localhost | ::1 | "" | /*) local_server=1 ;;
  *) local_server="" ;;
esac
ready() { command -v pg_isready >/dev/null && pg_isready -q ${host:+-h "$host"} -p "$port"; }

# The configured login against the server, as the program makes it. Prints the server's reason
# and fails when it is refused.
login() {
  command -v psql >/dev/null || return 0
  PGPASSWORD=$pass PGCONNECT_TIMEOUT=10 psql -w ${host:+-h "$host"} -p "$port" -U "$user" \
    -d template1 -Atqc 'select 1' 2>&1 >/dev/null
}

if [ -n "$local_server" ] && ! ready; then
  echo "No PostgreSQL server answers on ${host:-the local socket} port $port: starting the local one." >&2
  if ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1; then
    $sudo apt-get update >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y postgresql >&2
  fi
  $sudo service postgresql start >&2 || true
  # Without a working init script, each cluster of the machine directly.
  ready || pg_lsclusters -h 2>/dev/null | while read -r version cluster _; do
    $sudo pg_ctlcluster "$version" "$cluster" start >&2 || true
  done
  for _ in $(seq 30); do ready && break; sleep 1; done
  if ! ready; then
    echo "The local PostgreSQL server does not answer on port $port; see /var/log/postgresql/." >&2
    exit 1
  fi
fi

if ! refused=$(login); then
  # A new server knows no password, and a password changed in the file is not the server's yet:
  # the local server gets the configured user with the configured password (and the right to
  # create the program's database), through the postgres account's own socket login.
  if [ -n "$local_server" ] && [ -n "$pass" ]; then
    socket=""
    [[ $host == /* ]] && socket=$host
    as_postgres psql ${socket:+-h "$socket"} -p "$port" -d template1 -qv ON_ERROR_STOP=1 \
      -v user="$user" -v pass="$pass" <<'SQL' >&2 || true
select format('create role %I login createdb', :'user')
  where not exists (select from pg_roles where rolname = :'user') \gexec
alter role :"user" password :'pass';
SQL
    refused=$(login) && refused=""
  fi
  if [ -n "$refused" ]; then
    echo "The database server refuses the login of $config (user $user): $refused" >&2
    if [ -z "$pass" ]; then echo "$config gives no DBPass, and the server asks for one." >&2; fi
  fi
fi

exec "$bot" "$@"
