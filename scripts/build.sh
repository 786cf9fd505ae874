#!/usr/bin/env bash
# Configures and builds one variant into build/<variant>: plain, asan (ASan + UBSan) or tsan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-plain}
case "$variant" in
  plain) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown build variant: $variant" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$variant" -DVARNEL_SANITIZE="$sanitize" >/dev/null
cmake --build "$root/build/$variant" -j "$(nproc)"
