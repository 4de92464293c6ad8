#!/usr/bin/env bash
# Shows the authentication agent (credwarden) as a service: its provider plug-in (tokenprov, with
# no smart-card library configured) and the libraries loaded on first use are put in the library
# folder, a "Dependencies" value gives it a reason to run, it is installed and started through the
# service manager, its version value is read back through the policy manager while it runs, and
# it is stopped and removed again (also when the demonstration fails).
#
# Two steps, both under the machine root $MORVASK_ROOT:
#   tools/demo_credwarden.sh --definitions
#       before the policy store starts: puts the agent's definitions (auth/agent/credwarden.qpf)
#       in the policy folder (C:\policy).
#   tools/demo_credwarden.sh [build folder, default build/default]
#       with policydrv, msgbroker and mgmtagent running (as tools/run.sh starts them), as root.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${MORVASK_ROOT:?the machine root of the running stack}"

if [ "${1:-}" = "--definitions" ]; then
  mkdir -p "$MORVASK_ROOT/c/policy"
  install -m 0644 auth/agent/credwarden.qpf "$MORVASK_ROOT/c/policy/credwarden.qpf"
  echo "authentication agent settings defined in $MORVASK_ROOT/c/policy"
  exit 0
fi

: "${MORVASK_LIBRARY_PATH:?the library folders the stack was started with}"
out="${1:-build/default}"
credwarden="$(pwd)/$out/auth/agent/credwarden"
mgmtpolicy="$out/suite/programs/mgmtagent/mgmtpolicy"
credtool="$out/suite/programs/credtool/credtool"
mvsc="$out/platform/service/mvsc"
mvreg="$out/platform/registry/mvreg"
libs="${MORVASK_LIBRARY_PATH%%:*}"
mkdir -p "$libs"
for lib in langlib certkit cryptolib; do
  install -m 0755 "$out/suite/lib/$lib/lib$lib.so" "$libs/"
done
# Without its provider the agent stops at start.
install -m 0755 "$out/auth/provider/libtokenprov.so" "$libs/"

"$mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\Dependencies' \
  /v demo /t REG_SZ /d enabled /f >/dev/null
running() { "$mvsc" query credwarden 2>/dev/null | grep -q RUNNING; }
stop_and_remove() {
  if "$mvsc" query credwarden 2>/dev/null | grep -qE 'RUNNING|PENDING'; then
    "$mvsc" stop credwarden >/dev/null || true
  fi
  for _ in $(seq 1 300); do
    "$mvsc" query credwarden 2>/dev/null | grep -q STOPPED && break
    sleep 0.1
  done
  "$credwarden" -remove 2>&1 | sed 's/^/credwarden: /'
}
"$credwarden" -install 2>&1 | sed 's/^/credwarden: /'
trap stop_and_remove EXIT
"$mvsc" start credwarden >/dev/null
running || { echo "credwarden did not start; see $MORVASK_ROOT/run/services/credwarden.log" >&2; exit 1; }
echo "credwarden started as a service"

version=""
for _ in $(seq 1 100); do
  version=$("$mgmtpolicy" get 1.3.6.1.4.1.7392.11.2.24.30.1 2>/dev/null) || version=""
  case "$version" in *2.00.158*) break ;; esac
  sleep 0.1
done
case "$version" in
  *2.00.158*) echo "credwarden's version value read through the policy manager: $version" ;;
  *)
    echo "credwarden's version value was not written; see $MORVASK_ROOT/run/services" >&2
    exit 1
    ;;
esac
# A program of the user reaches it through the authentication client library.
if ! answer=$("$credtool" version 2>&1) || ! running; then
  echo "credwarden does not answer: $answer; see $MORVASK_ROOT/run/services/credwarden.log" >&2
  exit 1
fi
echo "credwarden answers through the authentication client library: $answer"

trap - EXIT
stop_and_remove
echo "credwarden stopped and removed"
