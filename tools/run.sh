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

# ---- Policy definitions for the management agent's check (below) --------------------------------
# The shared language value, so that one setting can be read back through the whole road.
mkdir -p "$MORVASK_ROOT/c/policy"
[ -e "$MORVASK_ROOT/c/policy/agent.qpf" ] ||
  printf '{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n' >"$MORVASK_ROOT/c/policy/agent.qpf"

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

# ---- Management agent (mgmtagent) -----------------------------------------------------------------
# Hosts the policy manager, the alert handler and the agent controller. It needs the broker (started
# again here) and the policy store. One setting, the shared language value defined above, is read
# back through the whole road: a module's policy client, the broker, the policy manager, policylib
# and the policy store device. The agent's standard input takes its commands; "stop-broker" stops the
# broker through the agent's controller, which ends the agent too.
agentbin=build/default/suite/mgmtagent
if [[ -x "$agentbin/mgmtagent" && -x "$policydrv" ]]; then
  "$bin/msgbroker" &
  broker=$!
  for _ in $(seq 1 100); do
    [ -S "$MORVASK_ROOT/run/MessageBroker" ] && break
    sleep 0.1
  done
  rm -f "$MORVASK_ROOT/run/mgmtagent.in"
  mkfifo -m 600 "$MORVASK_ROOT/run/mgmtagent.in"
  "$agentbin/mgmtagent" <"$MORVASK_ROOT/run/mgmtagent.in" >>"$MORVASK_ROOT/run/mgmtagent.log" 2>&1 &
  agent=$!
  exec 7>"$MORVASK_ROOT/run/mgmtagent.in"
  value=""
  for _ in $(seq 1 100); do
    value=$("$agentbin/mgmtpolicy" get 1.3.6.1.4.1.7392.11.1.2 2>/dev/null) && break
    kill -0 "$agent" 2>/dev/null || break
    sleep 0.1
  done
  echo "policy value 1.3.6.1.4.1.7392.11.1.2 read through the policy manager: ${value:-<not read>}"
  if kill -0 "$agent" 2>/dev/null; then
    echo stop-broker >&7
  else
    echo "mgmtagent did not start (it needs root or an administrator); see run/mgmtagent.log"
  fi
  exec 7>&-
  for _ in $(seq 1 50); do
    kill -0 "$broker" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$broker" 2>/dev/null && kill -KILL "$broker"
  wait "$broker" || true
  wait "$agent" || true
  echo "mgmtagent and msgbroker stopped"
fi
