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
# changes first). Whatever fails, nothing it started is left running.
#
# With --stay (or MORVASK_STAY=1) it leaves the system running after the demonstration, serves the
# agent's property sheet to a browser on this machine (mvmanager --serve) and prints its URL and
# how to reach the system from another shell, and stops it all as above on Ctrl-C (or SIGTERM).
# Without it the run finishes by itself.
#
# MORVASK_JOBS: build jobs (default: the machine's cores). ccache is used when installed.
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

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset default "${launcher[@]}" >/dev/null
# The programs, libraries and plug-ins it runs (target "programs"), not the tests.
cmake --build --preset default -j "${MORVASK_JOBS:-$(nproc)}" --target programs

export MORVASK_ROOT="${MORVASK_ROOT:-$(mktemp -d /tmp/morvask.XXXXXX)}"
echo "machine root: $MORVASK_ROOT"

out=build/default
broker_bin="$out/broker/server"
policydrv="$out/driver/policy/frame/policydrv"
agent_bin="$out/suite/programs/mgmtagent"
mvsc="$out/platform/service/mvsc"
run="$MORVASK_ROOT/run"
commands="$run/mgmtagent.in"
agent_log="$run/services/mvma.log"
mkdir -p "$run" "$MORVASK_ROOT/c/policy"
# Other users' processes reach the system's sockets below run/; what this script writes there is
# for root only.
chmod 0755 "$run"
# Makes the log file $1 (or makes it private when an earlier run left it wider): a program's
# output may name what no other user should read.
private_log() {
  (umask 077 && : >>"$1")
  chmod 0600 "$1"
}

# Staying, the programs get sessions of their own, so a Ctrl-C reaches only this script, which then
# stops them in the system's order.
detach=()
[ "$stay" = 1 ] && detach=(setsid)

# Whether process $1 runs (one that ended and is not yet waited for does not).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
# Waits at most $2 seconds for process $1 to end; false if it still runs.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    running "$1" || return 0
    sleep 0.1
  done
  ! running "$1"
}
# Ends process $1: SIGTERM, and SIGKILL when it is still there after 10 seconds.
terminate() {
  kill -TERM "$1" 2>/dev/null || return 0
  wait_gone "$1" 10 || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

agent_running() { "$mvsc" query MVMA 2>/dev/null | grep -q RUNNING; }
# Stops the service "MVMA" by its stop control, waiting at most 30 seconds; as a last resort its
# process (found by the FIFO of this machine root on its command line) is killed.
stop_agent_service() {
  "$mvsc" stop MVMA >/dev/null 2>&1 || true
  for _ in $(seq 1 300); do
    "$mvsc" query MVMA 2>/dev/null | grep -qE 'RUNNING|PENDING' || return 0
    sleep 0.1
  done
  local pid
  for pid in $(pgrep -xf "$(pwd)/$agent_bin/mgmtagent --commands $commands"); do
    echo "the service MVMA did not stop; its process $pid is killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# A command to the management agent through its FIFO. Opening a FIFO for writing waits for a
# reader; the agent holds one while it runs, and a writer gives up after 5 seconds (the agent has
# ended). The agent's answer goes to its log.
agent_command() {
  timeout 5 bash -c 'printf "%s\n" "$1" >"$2"' agent_command "$1" "$commands"
}
# The agent's last answer line that starts with $1.
agent_answer() { grep -a "^$1" "$agent_log" 2>/dev/null | tail -n 1; }

pids=()
manager_pid=""
# On any failure or interruption: everything this script started is stopped, without ceremony.
cleanup() {
  set +e
  # A second Ctrl-C (or the SIGTERM of whoever sent the first) must not cut the cleanup short.
  trap '' INT TERM HUP
  exec 8>&- 2>/dev/null
  [ -n "$manager_pid" ] && terminate "$manager_pid"
  "$mvsc" query MVMA >/dev/null 2>&1 && stop_agent_service
  for pid in "${pids[@]}"; do terminate "$pid"; done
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
private_log "$run/policydrv.log"
"${detach[@]}" "$policydrv" >>"$run/policydrv.log" 2>&1 &
policydrv_pid=$!
pids+=("$policydrv_pid")
wait_for_socket "$run/device/REVozideRez"
echo "policydrv started (pid $policydrv_pid), serving \\DosDevices\\REVozideRez"

# The message broker.
private_log "$run/msgbroker.log"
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
rm -f "$commands"
mkfifo -m 600 "$commands"
"$agent_bin/mgmtagent" --install --commands "$commands"
"$mvsc" start MVMA >/dev/null
agent_running || { echo "the service MVMA did not start; see $agent_log" >&2; exit 1; }
echo "mgmtagent started as the service MVMA (commands: $commands)"

value=""
for _ in $(seq 1 100); do
  value=$("$agent_bin/mgmtpolicy" get 1.3.6.1.4.1.7392.11.1.2 2>/dev/null) && break
  agent_running || break
  sleep 0.1
done
if [ -z "$value" ]; then
  echo "the policy value could not be read; see $agent_log" >&2
  exit 1
fi
echo "policy value 1.3.6.1.4.1.7392.11.1.2 read through the policy manager: $value"

# An alert from a module, through the broker, the alert handler and the alert bridge, arrives at a
# small event console on 127.0.0.1 as an event.
tools/demo_alertbridge.sh "$out"

# The certificate handler, as a process after the management agent (and after the alert
# demonstration, whose module speaks under the handler's identifier); its status report is fetched
# through the certificate client library into a file a browser can open.
private_log "$run/certkeeper.log"
"${detach[@]}" "$out/cert/handler/certkeeper" >>"$run/certkeeper.log" 2>&1 &
certkeeper_pid=$!
pids+=("$certkeeper_pid")
echo "certkeeper started (pid $certkeeper_pid)"
report="$MORVASK_ROOT/certkeeper-status.html"
for _ in $(seq 1 30); do
  "$out/suite/programs/certclient/certclient" --wait 10 status "$report" >/dev/null 2>&1 && break
  running "$certkeeper_pid" || break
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
  --pictures "$MORVASK_ROOT/agentui-pictures" | sed 's/^/mvmanager: /'

# The transfer service on a share under the machine root: one package up and one down, each
# submitted by a module; the service is stopped and removed again.
tools/demo_xfrsvc.sh "$out"

# The authentication agent as a service; its version value read back through the policy manager.
tools/demo_credwarden.sh "$out"
tools/demo_credapi.sh "$out"

# Stop: the broker through the agent controller, then the policy store.
stop_system() {
  # The sheet's server first: it ends when its input ends.
  if [ -n "$manager_pid" ]; then
    exec 8>&-
    if wait_gone "$manager_pid" 30; then
      echo "mvmanager stopped"
    else
      echo "mvmanager did not end with its input; terminated" >&2
    fi
    terminate "$manager_pid"
    manager_pid=""
  fi
  # The certificate handler, through the agent controller, as the system stops its modules.
  local oid=1.3.6.1.4.1.7392.11.1.16
  if agent_command "stop $oid" && wait_gone "$certkeeper_pid" 30; then
    echo "certkeeper stopped by the agent controller (mgmtagent: $(agent_answer "stop: .* $oid"))"
  else
    echo "certkeeper did not stop through the agent controller; terminated" >&2
  fi
  terminate "$certkeeper_pid"
  if agent_command stop-broker && wait_gone "$broker_pid" 30; then
    echo "msgbroker stopped by the agent controller (mgmtagent: $(agent_answer stop-broker:))"
  else
    echo "msgbroker did not stop through the agent controller; the agent is stopped as a service" >&2
    stop_agent_service
    terminate "$broker_pid"
  fi
  wait "$broker_pid" 2>/dev/null || true
  # The agent ends with its broker.
  for _ in $(seq 1 300); do agent_running || break; sleep 0.1; done
  if agent_running; then
    echo "mgmtagent did not end with the broker; stopped as a service" >&2
  fi
  stop_agent_service
  echo "mgmtagent ended (the service MVMA is stopped)"
  kill -TERM "$policydrv_pid"
  if wait_gone "$policydrv_pid" 30 && wait "$policydrv_pid"; then
    echo "policydrv stopped (pending policy changes written)"
  else
    echo "policydrv did not end cleanly; see $run/policydrv.log" >&2
  fi
  terminate "$policydrv_pid"
  pids=()
}

if [ "$stay" = 1 ]; then
  # The agent's property sheet in a browser on this machine, served until the script closes the
  # server's input (a FIFO held open here, and closed in the server itself).
  manager_input="$run/mvmanager.in"
  url_file="$run/mvmanager-url"
  rm -f "$manager_input" "$url_file"
  mkfifo -m 600 "$manager_input"
  exec 8<>"$manager_input"
  # Its standard output names the URL with the token: that goes to the terminal (below) and the
  # private URL file only, never into a log.
  private_log "$run/mvmanager.log"
  MORVASK_LIBRARY_PATH="$MORVASK_LIBRARY_PATH:$PWD/$out/agentui" "${detach[@]}" \
    "$out/suite/programs/manager/mvmanager" --directory 'C:\policy' --serve --url-file "$url_file" \
    <"$manager_input" >/dev/null 2>>"$run/mvmanager.log" 8>&- &
  manager_pid=$!
  for _ in $(seq 1 600); do
    [ -s "$url_file" ] && break
    running "$manager_pid" || break
    sleep 0.1
  done
  if [ ! -s "$url_file" ]; then
    echo "the sheet's server did not start; see $run/mvmanager.log" >&2
    exit 1
  fi
  echo "mvmanager serving the agent's property sheet (pid $manager_pid)"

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
Logs: $run/policydrv.log, $run/msgbroker.log, $agent_log, $run/certkeeper.log, $run/mvmanager.log

The agent's property sheet, for a browser on this machine (e.g. chromium): $(cat "$url_file")
Press Ctrl-C to stop it all.
EOF
  stopping=0
  trap 'stopping=1' INT TERM
  while [ "$stopping" = 0 ]; do
    if ! agent_running || ! running "$broker_pid" || ! running "$policydrv_pid" ||
      ! running "$certkeeper_pid" || ! running "$manager_pid"; then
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
