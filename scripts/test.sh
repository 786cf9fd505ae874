#!/usr/bin/env bash
# Builds and runs every test: scripts/test.sh [plain|asan|tsan]...  (default: plain)
# Starts a private PostgreSQL cluster for the run and stops it at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(plain)

pgdir=$(mktemp -d /tmp/varnel-pg.XXXXXX)
chmod 755 "$pgdir"
port=${VARNEL_TEST_PGPORT:-$((20000 + RANDOM % 20000))}
trap '"$root/scripts/pg_cluster.sh" stop "$pgdir/cluster"; rm -rf "$pgdir"' EXIT
"$root/scripts/pg_cluster.sh" start "$pgdir/cluster" "$port"
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres
export VARNEL_TEST_PGHOST=127.0.0.1 VARNEL_TEST_PGPORT=$port VARNEL_TEST_PGUSER=postgres
export VARNEL_TEST_PGDIR="$pgdir/cluster"

for variant in "${variants[@]}"; do
  echo "== $variant build"
  "$root/scripts/build.sh" "$variant"
  echo "== $variant tests"
  (cd "$root/build/$variant" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
done
