#!/usr/bin/env bash
# Installs, builds and runs the system's main job on this machine, under a machine root of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

root="${MORVASK_ROOT:-$(mktemp -d /tmp/morvask.XXXXXX)}"
export MORVASK_ROOT="$root"
echo "machine root: $MORVASK_ROOT"
echo "The platform layers are built; no program of the system is built yet, so nothing is started."
