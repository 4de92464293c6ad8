#!/usr/bin/env bash
# The certificate handler's enrolment demonstration: the test SCEP CA (scepca) on 127.0.0.1 issues
# under the demo CA of tools/demo_certs.sh (already a trusted certificate of the policy); the
# policy selects enrolment protocol 4 (SCEP) with the CA's URL; certclient asks for a certificate
# for a key made here; the handler enrols it, and its status report shows the request row and the
# received certificate.
#
#   tools/demo_scep.sh [build folder, default build/default]
#       with policydrv, msgbroker, mgmtagent and certkeeper running (as tools/run.sh starts them)
#       and after tools/demo_certs.sh (its demo CA signs here). Stops the SCEP CA before it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${MORVASK_ROOT:?the machine root of the running stack}"
case "$MORVASK_ROOT" in
  /*) ;;
  *) echo "the machine root must be an absolute path: $MORVASK_ROOT" >&2; exit 1 ;;
esac

out="${1:-build/default}"
certclient="$out/suite/programs/certclient/certclient"
mgmtpolicy="$out/suite/programs/mgmtagent/mgmtpolicy"
scepca="$out/tests/scepca/scepca"
demo="$MORVASK_ROOT/c/certdemo"
[ -f "$demo/ca.key" ] || { echo "no demo CA: run tools/demo_certs.sh --definitions first" >&2; exit 1; }
host_cn="scep-host.example"
subject="CN=$host_cn,O=Morvask Demo"
# Enrolment is served to the agent's own modules only: certclient speaks as one.
module="1.3.6.1.4.1.7392.11.1.91.$$"

# The SCEP CA: its URL on the first line of its output; it serves until its input closes.
fifo=$(mktemp -u "$MORVASK_ROOT/run/scepca.XXXXXX")
mkfifo -m 600 "$fifo"
# Its output and log are for root only, as everything below run/ is.
(umask 077 && : >>"$MORVASK_ROOT/run/scepca.out" && : >>"$MORVASK_ROOT/run/scepca.log")
chmod 0600 "$MORVASK_ROOT/run/scepca.out" "$MORVASK_ROOT/run/scepca.log"
"$scepca" --ca-cert "$demo/ca.pem" --ca-key "$demo/ca.key" <"$fifo" >"$MORVASK_ROOT/run/scepca.out" \
  2>>"$MORVASK_ROOT/run/scepca.log" &
scepca_pid=$!
exec 8>"$fifo"
stop_ca() {
  exec 8>&- || true
  wait "$scepca_pid" 2>/dev/null || true
  rm -f "$fifo"
}
trap stop_ca EXIT
url=""
for _ in $(seq 1 100); do
  url=$(head -n 1 "$MORVASK_ROOT/run/scepca.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$scepca_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { echo "the SCEP CA did not start; see $MORVASK_ROOT/run/scepca.log" >&2; exit 1; }
echo "SCEP CA (issuing under the demo CA) at $url"

# The CA's URL, then protocol 4; each change is waited for until the handler has reread its
# settings (one more "Policy has changed." in its report), so the request goes out by SCEP.
report="$MORVASK_ROOT/certkeeper-scep-status.html"
reloads() {
  "$certclient" --wait 10 status "$report" >/dev/null 2>&1 || { echo -1; return; }
  { grep -o "Policy has changed\." "$report" || true; } | wc -l
}
set_and_wait() {
  local before
  before=$(reloads)
  "$mgmtpolicy" "$@"
  for _ in $(seq 1 100); do
    [ "$(reloads)" -gt "$before" ] && return 0
    sleep 0.2
  done
  echo "certkeeper did not take the policy change $*" >&2
  return 1
}
set_and_wait set 1.3.6.1.4.1.7392.11.1.16.20.40.30.10 "$url"
set_and_wait setint 1.3.6.1.4.1.7392.11.1.16.20.30 4
echo "policy: enrolment protocol 4 (SCEP), CA URL $url"

# The host's key, made here (PKCS #1 PEM, readable only by its owner).
key="$demo/scep-host.key"
(umask 077 && openssl genrsa -traditional -out "$key" 2048 2>/dev/null)

# The request, repeated (an identical request changes nothing) until the certificate validates.
enrolled=""
for _ in $(seq 1 60); do
  "$certclient" --module "$module" --wait 10 enrol 'C:\certdemo\scep-host.key' "$subject" \
    "" "$host_cn" "" "" >/dev/null || true
  if "$certclient" --wait 10 search "$subject" >/dev/null 2>&1; then
    enrolled=1
    break
  fi
  sleep 0.5
done
"$certclient" --wait 10 status "$report" >/dev/null
if [ -z "$enrolled" ]; then
  echo "no certificate was enrolled for $subject; see $report" >&2
  exit 1
fi
echo "certificate enrolled for $subject through SCEP"
# The rows of the report that name the subject: the request row and the received certificate.
rows=$(grep -F "DN = [$subject]" "$report" | sed -e 's/<[^>]*>/ /g' -e 's/&lt;/</g' -e 's/&gt;/>/g' \
  -e 's/&amp;/\&/g' -e 's/  */ /g')
if [ "$(printf '%s\n' "$rows" | grep -c .)" -lt 2 ] || ! printf '%s\n' "$rows" | grep -qF "Certificate received"; then
  echo "the status report $report does not show both the request and the certificate" >&2
  exit 1
fi
printf '%s\n' "$rows"
echo "certkeeper status report with the enrolment: file://$report"
