#!/usr/bin/env bash
# Shows an alert from a module arriving at an enterprise event console as an event: a small
# console listens on 127.0.0.1, the alert handler is pointed at it, a module sends one alert, and
# the event the alert bridge made of it is printed as the console received it.
#
# Takes as given what tools/run.sh set up and started (this script starts no broker or agent):
#   MORVASK_ROOT          the machine root of the running msgbroker and mgmtagent
#   MORVASK_LIBRARY_PATH  the library folders mgmtagent was started with; the bridge and the
#                         event-console library are put into the first one (the plug-in folder),
#                         with the console library's configuration "teceif.tvl" beside them
# Usage: tools/demo_alertbridge.sh [build folder, default build/default]
# The module is the certificate handler's ("1.3.6.1.4.1.7392.11.1.16"), which only a privileged
# process may register; run it as the user that runs the stack.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/default}"
: "${MORVASK_ROOT:?the machine root of the running stack}"
: "${MORVASK_LIBRARY_PATH:?the library folders the management agent was started with}"
plugins="${MORVASK_LIBRARY_PATH%%:*}"
case "$plugins" in
  /*) ;;
  *) echo "the first library folder must be an absolute path: $plugins" >&2; exit 1 ;;
esac
run="$MORVASK_ROOT/run"
mkdir -p "$plugins" "$run"
mkdir -p -m 700 "$MORVASK_ROOT/log"

# The console runs as a user of its own (the stack's user when that is not root): any local user
# may listen on a loopback port, so the console library sends events only to a console whose
# socket root or the user named by ConsoleUser owns.
if [ "$(id -u)" = 0 ]; then
  console_user=nobody
else
  console_user=$(id -un)
fi

# The plug-in folder: the bridge, the console library it links, and the library's configuration
# (events wait in a bounded buffer file while the console is down).
install -m 0755 "$out/alertbridge/libalertbridge.so" "$plugins/libalertbridge.so"
install -m 0755 "$out/suite/lib/eventconsole/libeventconsole.so" "$plugins/libeventconsole.so"
cat >"$plugins/teceif.tvl" <<TVL
# Event-console library settings for the alert bridge.
BufferEvents=YES
BufferEvtPath=$MORVASK_ROOT/log/teceif.cache
BufferEvtMaxSize=64
ConsoleUser=$console_user
TVL
echo "alert bridge installed in $plugins"

# A small console on 127.0.0.1 that ends after one event, run as the console user from a folder it
# can read (the program and the libraries of the build it needs), since the checkout may be
# private.
console_out="$run/eventconsole.out"
# The console's output is the root shell's file, for root only as everything below run/ is.
(umask 077 && : >"$console_out")
chmod 0600 "$console_out"
console_dir=$(mktemp -d /tmp/morvask-console.XXXXXX)
chmod 755 "$console_dir"
listen="$out/suite/lib/eventconsole/eventconsole_listen"
install -m 0755 "$listen" "$console_dir/"
build_dir=$(cd "$out" && pwd)
ldd "$listen" | awk -v b="$build_dir/" 'index($3, b) == 1 { print $3 }' |
  while read -r lib; do install -m 0755 "$lib" "$console_dir/"; done
as_console=()
[ "$(id -u)" = 0 ] && as_console=(setpriv --reuid="$console_user" --regid=nogroup --clear-groups)
LD_LIBRARY_PATH="$console_dir" "${as_console[@]}" "$console_dir/eventconsole_listen" \
  --address 127.0.0.1 --port 0 --count 1 >"$console_out" 2>&1 &
console_pid=$!
trap 'kill "$console_pid" 2>/dev/null || true; rm -rf "$console_dir"' EXIT
port=""
for _ in $(seq 1 600); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$console_out")
  [ -n "$port" ] && break
  kill -0 "$console_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the console did not start:" >&2
  cat "$console_out" >&2
  exit 1
fi
echo "event console listening on 127.0.0.1:$port (pid $console_pid, user $console_user)"

# Point the alert handler at it, then send an alert from a module through the broker.
"$out/tests/alertbridge/alertdemo" console 127.0.0.1 "$port"
"$out/tests/alertbridge/alertdemo" send --severity 3 --code 42 "Disk %1 is full" "C:"

# The console ends once it has the event.
for _ in $(seq 1 600); do
  kill -0 "$console_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$console_pid" 2>/dev/null; then
  echo "no event arrived within a minute; see $MORVASK_ROOT/log/alertforward.log" >&2
  exit 1
fi
wait "$console_pid" || true
trap - EXIT
rm -rf "$console_dir"
echo "the console received:"
sed -n '/^event 1:$/,$p' "$console_out"
echo "alert handler: $(grep ' forwarded ' "$MORVASK_ROOT/log/alertforward.log" | tail -n 1)"
