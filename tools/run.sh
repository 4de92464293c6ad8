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

bin=build/default/broker/server

# The message broker, in the background.
"$bin/msgbroker" &
broker=$!
echo "msgbroker started (pid $broker)"

# Wait until it serves its endpoint, then show a module sending itself a message through it.
for _ in $(seq 1 100); do
  [ -S "$MORVASK_ROOT/run/MessageBroker" ] && break
  sleep 0.1
done
"$bin/brokerctl" ping

# Stop it as the agent controller does (the controller's identifier needs root or an
# administrator); the broker ignores termination requests, so others can only kill it.
if "$bin/brokerctl" stop; then
  wait "$broker" && echo "msgbroker stopped"
else
  echo "not allowed to give the controller's stop; killing msgbroker"
  kill -KILL "$broker"
  wait "$broker" || true
fi

# ---- Policy store device (policydrv) ------------------------------------------------------------
# Serves \DosDevices\REVozideRez at run/device/REVozideRez; its policy files live in C:\policy
# (the machine root's c/policy). Stop it with SIGTERM: it writes pending changes, then unloads.
policydrv="build/default/driver/policy/frame/policydrv"
if [[ -x "$policydrv" ]]; then
  mkdir -p "$MORVASK_ROOT/c/policy" "$MORVASK_ROOT/run"
  "$policydrv" --install 'C:\policy'
  "$policydrv" >>"$MORVASK_ROOT/run/policydrv.log" 2>&1 &
  echo $! >"$MORVASK_ROOT/run/policydrv.pid"
  echo "policydrv started (pid $(cat "$MORVASK_ROOT/run/policydrv.pid")); stop: kill -TERM \$(cat $MORVASK_ROOT/run/policydrv.pid)"
fi
