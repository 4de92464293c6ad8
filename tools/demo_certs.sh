#!/usr/bin/env bash
# The certificate handler's demonstration: a demo CA and an end entity made with the openssl
# command line under the machine root; the CA is a trusted certificate of the policy, the end entity
# is added through the certificate client library, validated by a search, and both appear in the
# handler's status report.
#
#   tools/demo_certs.sh --definitions
#       after certkeeper.qpf has been installed in the policy folder (C:\policy) and before the
#       policy store starts: makes the demo CA and end entity under $MORVASK_ROOT/c/certdemo and
#       puts the CA as the one row of the trusted certificate table (revocation checking off: the
#       demo CA publishes no CRL).
#   tools/demo_certs.sh [build folder, default build/default]
#       with policydrv, msgbroker, mgmtagent and certkeeper running (as tools/run.sh starts them):
#       adds the end entity, searches for it, writes the status report and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${MORVASK_ROOT:?the machine root of the running stack}"
case "$MORVASK_ROOT" in
  /*) ;;
  *) echo "the machine root must be an absolute path: $MORVASK_ROOT" >&2; exit 1 ;;
esac

demo="$MORVASK_ROOT/c/certdemo"
ca_cn="Morvask Demo CA"
ee_cn="demo.example"
org="Morvask Demo"

if [ "${1:-}" = "--definitions" ]; then
  qpf="$MORVASK_ROOT/c/policy/certkeeper.qpf"
  [ -f "$qpf" ] || { echo "no $qpf: install certkeeper.qpf first" >&2; exit 1; }
  mkdir -p "$demo"
  chmod 0700 "$demo"
  # The keys stay in the demo folder, readable only by their owner. A machine root used before
  # keeps its demo CA, so that a table value the store kept from the last run still matches.
  if [ ! -f "$demo/ca.pem" ] || [ ! -f "$demo/ee.pem" ]; then (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -sha256 \
      -keyout "$demo/ca.key" -out "$demo/ca.pem" -subj "/O=$org/CN=$ca_cn" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$demo/ee.key" -out "$demo/ee.csr" \
      -subj "/O=$org/CN=$ee_cn" 2>/dev/null
    ext="$demo/ee.ext"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "subjectAltName=DNS:$ee_cn" >"$ext"
    openssl x509 -req -in "$demo/ee.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" \
      -set_serial 2 -days 180 -sha256 -extfile "$ext" -out "$demo/ee.pem" 2>/dev/null
  ) fi
  chmod 0644 "$demo/ca.pem" "$demo/ee.pem"
  # One row of the trusted certificate table: name, description, certificate, comment,
  # revocation check; strings as <length in bytes>:<text>.
  pem=$(cat "$demo/ca.pem")
  s() { printf '{%d:%s}' "$(printf '%s' "$1" | wc -c)" "$1"; }
  row="{$(s "demo CA")$(s "the demonstration's CA")$(s "$pem")$(s "made by tools/demo_certs.sh"){0}}"
  marker='{10 : Table(iString, String, String, String, Integer) = }'
  grep -qF "$marker" "$qpf" || { echo "no empty trusted table in $qpf" >&2; exit 1; }
  tmp=$(mktemp "$qpf.XXXXXX")
  ROW="$row" MARKER="$marker" awk '
    !done && index($0, ENVIRON["MARKER"]) {
      i = index($0, ENVIRON["MARKER"])
      head = substr($0, 1, i - 1 + length(ENVIRON["MARKER"]) - 1)
      $0 = head ENVIRON["ROW"] "}" substr($0, i + length(ENVIRON["MARKER"]))
      done = 1
    }
    { print }' "$qpf" >"$tmp"
  chmod 0644 "$tmp"
  mv "$tmp" "$qpf"
  echo "demo CA and end entity in $demo; the CA is in the trusted certificate table"
  exit 0
fi

out="${1:-build/default}"
certclient="$out/suite/programs/certclient/certclient"
[ -f "$demo/ee.pem" ] || { echo "no demo certificates: run tools/demo_certs.sh --definitions first" >&2; exit 1; }

# Added by an earlier run on the same machine root (kept in the cache): already present.
if ! added=$("$certclient" --wait 10 add 'C:\certdemo\ee.pem'); then
  case "$added" in
    *"result 0xC4090001"*) ;;
    *) echo "the demo end entity could not be added: $added" >&2; exit 1 ;;
  esac
fi
echo "certclient add C:\certdemo\ee.pem: $added"
subject="CN=$ee_cn,O=$org"
found=""
for _ in $(seq 1 50); do
  if found=$("$certclient" --wait 10 search "$subject"); then break; fi
  found=""
  sleep 0.2
done
if [ -z "$found" ]; then
  echo "the demo end entity did not validate:" >&2
  "$certclient" --wait 10 search "$subject" >&2 || true
  exit 1
fi
echo "certclient search \"$subject\":"
echo "$found"
echo "the demo end entity validated against the demo CA"

report="$MORVASK_ROOT/certkeeper-demo-status.html"
"$certclient" --wait 10 status "$report" >/dev/null
for cn in "$ca_cn" "$ee_cn"; do
  if ! grep -qF "DN = [CN=$cn,O=$org]" "$report"; then
    echo "the status report $report does not list CN=$cn" >&2
    exit 1
  fi
done
echo "certkeeper status report lists the demo CA and end entity: file://$report"
