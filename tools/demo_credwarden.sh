#!/usr/bin/env bash
# Shows the authentication agent (credwarden) as a service: its libraries loaded on first use are
# put in the library folder, a "Dependencies" value gives it a reason to run, it is installed and
# started through the service manager, its version value is read back through the policy manager,
# and it is stopped and removed again.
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
mvsc="$out/platform/service/mvsc"
mvreg="$out/platform/registry/mvreg"
libs="${MORVASK_LIBRARY_PATH%%:*}"
mkdir -p "$libs"
for lib in langlib certkit cryptolib; do
  install -m 0755 "$out/suite/lib/$lib/lib$lib.so" "$libs/"
done

"$mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\Dependencies' \
  /v demo /t REG_SZ /d enabled /f >/dev/null
"$credwarden" -install 2>&1 | sed 's/^/credwarden: /'
"$mvsc" start credwarden >/dev/null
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

"$mvsc" stop credwarden >/dev/null
for _ in $(seq 1 100); do
  "$mvsc" query credwarden 2>/dev/null | grep -q STOPPED && break
  sleep 0.1
done
"$credwarden" -remove 2>&1 | sed 's/^/credwarden: /'
echo "credwarden stopped and removed"
