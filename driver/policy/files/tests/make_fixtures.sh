#!/bin/sh
# Makes the DSA keys and signed policy files the policy file tests use, with the openssl command
# line only. Usage: make_fixtures.sh <output folder>
#   dsa_private.pem      DSA key, 1024-bit p, 160-bit q (signs policies in the tests)
#   dsa_public.der       its public key as the driver reads it: SubjectPublicKeyInfo whose
#                        algorithm is OID 1.3.14.3.2.12
#   dsa_public_std.der   the same key as openssl writes it (OID 1.2.840.10040.4.1)
#   dsa_public_q224.der  another key with a 224-bit q, with OID 1.3.14.3.2.12
#   signed.bpf           a base policy signed with dsa_private.pem, base64 over several lines
set -eu
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Writes the public key of private key $1 to $2 with the OIW DSA identifier.
reencode() {
  openssl pkey -in "$1" -pubout -outform DER -out "$tmp/std.der" 2>/dev/null
  # p, q, g are the first three INTEGERs; y sits in the BIT STRING.
  openssl asn1parse -inform DER -in "$tmp/std.der" > "$tmp/outer.txt"
  p=$(grep 'INTEGER' "$tmp/outer.txt" | sed -n 1p | sed 's/.*://')
  q=$(grep 'INTEGER' "$tmp/outer.txt" | sed -n 2p | sed 's/.*://')
  g=$(grep 'INTEGER' "$tmp/outer.txt" | sed -n 3p | sed 's/.*://')
  bitpos=$(grep 'BIT STRING' "$tmp/outer.txt" | sed 's/:.*//' | tr -d ' ')
  y=$(openssl asn1parse -inform DER -in "$tmp/std.der" -strparse "$bitpos" | grep INTEGER |
      sed 's/.*://')
  cat > "$tmp/spki.cnf" <<CNF
asn1=SEQUENCE:spki
[spki]
alg=SEQUENCE:alg
key=BITWRAP,INTEGER:0x$y
[alg]
oid=OID:1.3.14.3.2.12
params=SEQUENCE:params
[params]
p=INTEGER:0x$p
q=INTEGER:0x$q
g=INTEGER:0x$g
CNF
  openssl asn1parse -genconf "$tmp/spki.cnf" -out "$2" > /dev/null
}

openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
  -pkeyopt dsa_paramgen_q_bits:160 -out "$tmp/params.pem" 2>/dev/null
openssl genpkey -paramfile "$tmp/params.pem" -out "$out/dsa_private.pem" 2>/dev/null
reencode "$out/dsa_private.pem" "$out/dsa_public.der"
cp "$tmp/std.der" "$out/dsa_public_std.der"

openssl dsaparam -out "$tmp/params224.pem" 1024 2>/dev/null
openssl gendsa -out "$tmp/key224.pem" "$tmp/params224.pem" 2>/dev/null
reencode "$tmp/key224.pem" "$out/dsa_public_q224.der"

# A signed base policy: the signed bytes are everything after the END line.
printf '8:version1\r\n7\r\nH9:host-0001\r\n{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 60}} {15 : String = 5:hello}}\r\n' \
  > "$tmp/body"
openssl dgst -sha1 -sign "$out/dsa_private.pem" -out "$tmp/sig.der" "$tmp/body"
{
  printf 'lines before the block are neither signed nor read\r\n'
  printf -- '-----BEGIN SIGNATURE-----\r\n'
  { openssl base64 -A -in "$tmp/sig.der"; echo; } | fold -w 24 | sed "s/\$/\r/"
  printf -- '-----END SIGNATURE-----\r\n'
  cat "$tmp/body"
} > "$out/signed.bpf"
