#!/usr/bin/env bash
# Installs, builds and runs the system's main job on this machine, under a machine root of its own:
# the policy store (policydrv), the message broker (msgbroker), the management agent that hosts
# the policy manager, the alert handler and the agent controller, and the certificate handler
# (certkeeper), whose status report it writes to a file. It shows a module talking through
# the broker, reads one policy setting back through the whole road (module -> broker -> policy
# manager -> policylib -> policy store device), follows one alert from a module to an event console
# through the alert bridge, has the transfer service carry one package up and one down over a
# share, and stops everything as the system does: the broker
# through the agent controller's stop command, the policy store with SIGTERM (it writes pending
# changes first).
#
# With --stay (or MORVASK_STAY=1) it leaves the system running after the demonstration, prints how
# to reach it from another shell, and stops it as above on Ctrl-C (or SIGTERM). Without it the run
# finishes by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

stay="${MORVASK_STAY:-0}"
for arg in "$@"; do
  case "$arg" in
    --stay) stay=1 ;;
    *)
      echo "usage: tools/run.sh [--stay]" >&2
      exit 2
      ;;
  esac
done

tools/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

export MORVASK_ROOT="${MORVASK_ROOT:-$(mktemp -d /tmp/morvask.XXXXXX)}"
echo "machine root: $MORVASK_ROOT"

out=build/default
broker_bin="$out/broker/server"
policydrv="$out/driver/policy/frame/policydrv"
agent_bin="$out/suite/programs/mgmtagent"
run="$MORVASK_ROOT/run"
mkdir -p "$run" "$MORVASK_ROOT/c/policy"

# Staying, the programs get sessions of their own, so a Ctrl-C reaches only this script, which then
# stops them in the system's order.
detach=()
[ "$stay" = 1 ] && detach=(setsid)

pids=()
cleanup() {
  "$out/platform/service/mvsc" stop MVMA >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_for_socket() {
  for _ in $(seq 1 100); do
    [ -S "$1" ] && return 0
    sleep 0.1
  done
  echo "no socket at $1" >&2
  return 1
}

# The policy store: one definition (the shared language value) so that a setting exists to read.
[ -e "$MORVASK_ROOT/c/policy/agent.qpf" ] ||
  printf '{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n' >"$MORVASK_ROOT/c/policy/agent.qpf"
# The transfer service's settings are defined too, so that the transfer demonstration can set them.
tools/demo_xfrsvc.sh --definitions
# The certificate handler's settings, and its language files under the install root.
install -m 0644 cert/handler/certkeeper.qpf "$MORVASK_ROOT/c/policy/certkeeper.qpf"
# The certificate demonstration's CA, as a trusted certificate of the policy.
tools/demo_certs.sh --definitions
# The agent user-interface plug-in's settings.
install -m 0644 agentui/agentui.qpf "$MORVASK_ROOT/c/policy/agentui.qpf"
mkdir -p "$MORVASK_ROOT/c/Morvask/Common"
install -m 0644 cert/handler/lang/certlinkres*.eng.utf8 "$MORVASK_ROOT/c/Morvask/Common/"
"$out/platform/registry/mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask' /v InstallationRootDirectory \
  /t REG_SZ /d 'C:\Morvask' /f >/dev/null
tools/demo_credwarden.sh --definitions
"$policydrv" --install 'C:\policy'
"${detach[@]}" "$policydrv" >>"$run/policydrv.log" 2>&1 &
policydrv_pid=$!
pids+=("$policydrv_pid")
wait_for_socket "$run/device/REVozideRez"
echo "policydrv started (pid $policydrv_pid), serving \\DosDevices\\REVozideRez"

# The message broker.
"${detach[@]}" "$broker_bin/msgbroker" >>"$run/msgbroker.log" 2>&1 &
broker_pid=$!
pids+=("$broker_pid")
wait_for_socket "$run/MessageBroker"
echo "msgbroker started (pid $broker_pid)"
"$broker_bin/brokerctl" ping

# The management agent, run by the service layer as the service "MVMA" (it keeps a hidden
# "agentlib" window); its FIFO takes commands ("stop-broker" ends broker and agent). Its alert
# handler finds its extension, the alert bridge, in the plug-in folder.
export MORVASK_LIBRARY_PATH="${MORVASK_LIBRARY_PATH:-$MORVASK_ROOT/plugins}"
rm -f "$run/mgmtagent.in"
mkfifo -m 600 "$run/mgmtagent.in"
"$agent_bin/mgmtagent" --install --commands "$run/mgmtagent.in"
"$out/platform/service/mvsc" start MVMA >/dev/null
agent_running() { "$out/platform/service/mvsc" query MVMA 2>/dev/null | grep -q RUNNING; }
exec 7>"$run/mgmtagent.in"

value=""
for _ in $(seq 1 100); do
  value=$("$agent_bin/mgmtpolicy" get 1.3.6.1.4.1.7392.11.1.2 2>/dev/null) && break
  agent_running || break
  sleep 0.1
done
if [ -z "$value" ]; then
  echo "the policy value could not be read; see $run/services/MVMA.log" >&2
  exit 1
fi
echo "policy value 1.3.6.1.4.1.7392.11.1.2 read through the policy manager: $value"

# An alert from a module, through the broker, the alert handler and the alert bridge, arrives at a
# small event console on 127.0.0.1 as an event.
tools/demo_alertbridge.sh "$out"

# The certificate handler, as a process after the management agent (and after the alert
# demonstration, whose module speaks under the handler's identifier); its status report is fetched
# through the certificate client library into a file a browser can open.
"${detach[@]}" "$out/cert/handler/certkeeper" >>"$run/certkeeper.log" 2>&1 &
certkeeper_pid=$!
pids+=("$certkeeper_pid")
echo "certkeeper started (pid $certkeeper_pid)"
report="$MORVASK_ROOT/certkeeper-status.html"
for _ in $(seq 1 30); do
  "$out/suite/programs/certclient/certclient" --wait 10 status "$report" >/dev/null 2>&1 && break
  kill -0 "$certkeeper_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -s "$report" ]; then
  echo "certkeeper status report (open it in a browser): file://$report"
else
  echo "the certkeeper status report could not be fetched; see $run/certkeeper.log" >&2
  exit 1
fi
# A demo end entity added through the certificate client, validated against the demo CA, and
# listed in the report.
tools/demo_certs.sh "$out"
tools/demo_scep.sh "$out"

# The manager with the agent's user-interface plug-in: its statistics line, and pictures of the
# property dialog's pages.
mkdir -p "$MORVASK_ROOT/agentui-pictures"
MORVASK_LIBRARY_PATH="$MORVASK_LIBRARY_PATH:$PWD/$out/agentui" \
  "$out/suite/programs/manager/mvmanager" --directory 'C:\policy' \
  --pictures "$MORVASK_ROOT/agentui-pictures"

# The transfer service on a share under the machine root: one package up and one down, each
# submitted by a module; the service is stopped and removed again.
tools/demo_xfrsvc.sh "$out"

# The authentication agent as a service; its version value read back through the policy manager.
tools/demo_credwarden.sh "$out"
tools/demo_credapi.sh "$out"

# Stop: the broker through the agent controller, then the policy store.
stop_system() {
  # The certificate handler first, through the agent controller, as the system stops its modules.
  echo "stop 1.3.6.1.4.1.7392.11.1.16" >&7
  wait "$certkeeper_pid" && echo "certkeeper stopped by the agent controller"
  echo stop-broker >&7
  exec 7>&-
  wait "$broker_pid" && echo "msgbroker stopped by the agent controller"
  for _ in $(seq 1 100); do agent_running || break; sleep 0.1; done
  echo "mgmtagent ended"
  kill -TERM "$policydrv_pid"
  wait "$policydrv_pid" && echo "policydrv stopped (pending policy changes written)"
  pids=()
}

if [ "$stay" = 1 ]; then
  root_q=$(printf '%q' "$MORVASK_ROOT")
  if [ -n "${MORVASK_LIBRARY_PATH:-}" ]; then
    root_q="$root_q MORVASK_LIBRARY_PATH=$(printf '%q' "$MORVASK_LIBRARY_PATH")"
  fi
  here=$(pwd)
  cat <<EOF

The system is running under the machine root $MORVASK_ROOT. From another shell:
  MORVASK_ROOT=$root_q $here/$agent_bin/mgmtpolicy get 1.3.6.1.4.1.7392.11.1.2
  MORVASK_ROOT=$root_q $here/$out/platform/service/mvsc list
  MORVASK_ROOT=$root_q $here/$broker_bin/brokerctl ping
  MORVASK_ROOT=$root_q $here/$out/platform/registry/mvreg query 'HKLM\SYSTEM\CurrentControlSet\Services' /s
  MORVASK_ROOT=$root_q $here/$out/suite/programs/certclient/certclient status $report
Logs: $run/policydrv.log, $run/msgbroker.log, $run/services/MVMA.log, $run/certkeeper.log
Press Ctrl-C to stop it.
EOF
  stopping=0
  trap 'stopping=1' INT TERM
  while [ "$stopping" = 0 ]; do
    if ! agent_running || ! kill -0 "$broker_pid" 2>/dev/null ||
      ! kill -0 "$policydrv_pid" 2>/dev/null || ! kill -0 "$certkeeper_pid" 2>/dev/null; then
      echo "a program of the system ended by itself; see the logs in $run" >&2
      break
    fi
    sleep 1 &
    wait $! || true
  done
  trap - INT TERM
  echo
  echo "stopping"
fi

stop_system
