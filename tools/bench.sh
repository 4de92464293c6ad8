#!/usr/bin/env bash
# Builds the optimised tree with the benchmarks and runs every benchmark program; each prints its
# own figures. Pass a name fragment to run only the matching ones (tools/bench.sh broker).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"

filter="${1:-}"
find build/bench -type f -perm -u+x \( -name '*_bench' -o -name '*_benchmark' \) | sort |
  while read -r program; do
    case "$(basename "$program")" in *"$filter"*) ;; *) continue ;; esac
    echo "== $(basename "$program")"
    "$program"
  done
