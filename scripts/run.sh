#!/usr/bin/env bash
# Builds the bot and runs it; every argument is passed on to it: scripts/run.sh -m MATCH_ODDS -c my.conf
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" >&2
"$root/scripts/build.sh" plain >&2
exec "$root/build/plain/src/bot/varnel207" "$@"
