#!/usr/bin/env bash
# Shows an outside program signing with a smart card through the authentication agent: a SoftHSM2
# token with an RSA key pair under the machine root stands in for the card, behind the PKCS#11 test
# module; credwarden runs in debug mode with tokenprov (its default provider); credtool, as the
# logon hook, hands over the card's PIN, and then, as an authentication party, signs a file and
# verifies the signature through credapi; then, attached as the logon hook, it hands over a logon
# passphrase, with which the agent seals a value the interactive user stores and opens it again.
#
#   tools/demo_credapi.sh [build folder, default build/default]
#
# As root, under the machine root $MORVASK_ROOT, with no other credwarden running there (as
# tools/run.sh leaves it after the service demonstration). Needs softhsm2-util and openssl.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${MORVASK_ROOT:?the machine root}"
out="${1:-build/default}"
credwarden="$out/auth/agent/credwarden"
credtool="$out/suite/programs/credtool/credtool"
mvreg="$out/platform/registry/mvreg"
p11dir="$(pwd)/$out/tests/pkcs11mod"
for f in "$credwarden" "$credtool" "$mvreg" "$p11dir/p11test.so" "$out/auth/provider/libtokenprov.so"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

demo="$MORVASK_ROOT/credapi-demo"
rm -rf "$demo"
mkdir -m 0700 -p "$demo/tokens"
# The agent's debug log, the hook's output and the token's settings: for root only.
chmod 0700 "$demo"
export SOFTHSM2_CONF="$demo/softhsm2.conf"
cat >"$SOFTHSM2_CONF" <<EOF
directories.tokendir = $demo/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF

# A demonstration token: its PIN is made up here and never printed. softhsm2-util takes PINs on
# its command line only; the token lives and dies with this demonstration.
pin="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
so_pin="so-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
softhsm2-util --init-token --free --label demo-card --pin "$pin" --so-pin "$so_pin" >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$demo/key.pem" 2>/dev/null
softhsm2-util --import "$demo/key.pem" --token demo-card --label "demo key" --id 01 \
  --pin "$pin" >/dev/null
shred -u "$demo/key.pem" 2>/dev/null || rm -f "$demo/key.pem"
echo "token \"demo-card\" with a 1024-bit RSA key pair made under $demo"

"$mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\Dependencies' \
  /v demo /t REG_SZ /d enabled /f >/dev/null
"$mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\Tokenprov' \
  /v 'pkcs#11' /t REG_SZ /d p11test.dll /f >/dev/null

libs="$p11dir:$(pwd)/$out/auth/provider"
for lib in langlib certkit cryptolib; do libs="$libs:$(pwd)/$out/suite/lib/$lib"; done
MORVASK_LIBRARY_PATH="$libs" MORVASK_INTERACTIVE_USER=0 \
  "$credwarden" -debug 2>"$demo/credwarden.log" &
agent=$!
hook=""
stop_agent() {
  # The agent stops also while a logon hook is attached: it tells the hook (callback 0x80) first.
  kill -INT "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  if [ -n "$hook" ]; then
    kill "$hook" 2>/dev/null || true
    wait "$hook" 2>/dev/null || true
    hook=""
  fi
}
trap stop_agent EXIT

for _ in $(seq 1 600); do
  "$credtool" version >/dev/null 2>&1 && break
  sleep 0.1
done
version=$("$credtool" version) || { echo "credwarden did not answer; see $demo/credwarden.log" >&2; exit 1; }
echo "credwarden running with tokenprov: $version"

# The test module numbers tokens from 1; the only token is slot 1. The slot is there once tokenprov
# has started its module.
ok=0
for _ in $(seq 1 600); do
  if printf '%s\n' "$pin" | "$credtool" pin 1 >"$demo/pin.out" 2>&1; then ok=1; break; fi
  sleep 0.1
done
unset pin so_pin
if [ "$ok" != 1 ]; then
  echo "the PIN was not accepted: $(cat "$demo/pin.out"); see $demo/credwarden.log" >&2
  exit 1
fi
echo "logon hook: $(cat "$demo/pin.out")"

printf 'a document to sign\n' >"$demo/document"
# Key type 0; the private key (usage 2) signs, the public one (usage 3) verifies.
if ! signed=$("$credtool" sign 0 2 "$demo/document" 3 2>&1); then
  echo "signing failed: $signed; see $demo/credwarden.log" >&2
  exit 1
fi
echo "authentication party: $signed"

# The logon hook stays attached (the agent drops a handed-over passphrase when the hook goes); the
# passphrase is made up here and never printed.
coproc HOOK { "$credtool" hook 2>"$demo/hook.err"; }
hook=$HOOK_PID
hook_in=${HOOK[1]}
hook_out=${HOOK[0]}
answer() { # the next line of the hook that begins with $1
  local line
  while IFS= read -r -t 60 line <&"$hook_out"; do
    case "$line" in "$1"*) echo "$line"; return 0 ;; esac
  done
  return 1
}
answer "callback 0x1" >/dev/null || { echo "the hook did not attach: $(cat "$demo/hook.err")" >&2; exit 1; }
passphrase="logon-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf 'notify 0x4000 0 %s\n' "$passphrase" >&"$hook_in"
unset passphrase
[ "$(answer "notify: ")" = "notify: 0" ] || { echo "the passphrase was not taken" >&2; exit 1; }
echo "logon hook: attached, logon passphrase handed over"
printf 'a mail password\n' | "$credtool" store mail demo >/dev/null
stored=$("$credtool" read mail demo)
grep -rqs "a mail password" "$MORVASK_ROOT" --exclude-dir=credapi-demo &&
  { echo "the value lies in the clear under the machine root" >&2; exit 1; }
echo "interactive user: stored a sealed value and read it back: \"$stored\""
printf 'release\n' >&"$hook_in"
answer "hook ended: " >/dev/null
exec {hook_in}>&-
wait "$hook" 2>/dev/null || true
hook=""
echo "logon hook: released and disconnected"

stop_agent
trap - EXIT
echo "credwarden stopped"
