#!/usr/bin/env bash
# Makes the local access service's test PKI: a CA, the service's server certificate (every name and
# address the client may reach it by), a client certificate with its PKCS#12 bundles, and a foreign
# CA with a server certificate of its own for the refusal tests, and the update signing keys.
# Usage: make-pki.sh DIR BUNDLE_PASSWORD SERVICE_ADDRESS [FURTHER_ADDRESS...]
# (further addresses: the HTTP DNS service addresses the service plays as well). The addresses the
# server certificate names are written to addresses.txt, so a build can tell when they change.
set -euo pipefail
dir=$1; pass=$2; addr=$3
shift 3
mkdir -p "$dir"
cd "$dir"
days=3650
subj() { echo "/O=edge-client test/CN=$1"; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days $days \
  -subj "$(subj 'edge test CA')" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

sans="DNS:pop.edge.test,DNS:*.pop.edge.test,DNS:dev.pop.edge.test,DNS:auth.edge.test,DNS:mtls.edge.test"
sans="$sans,DNS:update.edge.test,DNS:localhost,IP:$addr,IP:127.0.0.1"
for further in "$@"; do sans="$sans,IP:$further"; done
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "$(subj 'pop.edge.test')" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days $days \
  -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$sans") 2>/dev/null

# A certificate from the right CA that names none of the service's names or addresses.
openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj "$(subj 'elsewhere.invalid')" 2>/dev/null
openssl x509 -req -in wrongname.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out wrongname.crt -days $days \
  -extfile <(printf 'subjectAltName=DNS:elsewhere.invalid,IP:192.0.2.1\nextendedKeyUsage=serverAuth\n') 2>/dev/null

openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "$(subj 'edge client')" 2>/dev/null
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days $days \
  -extfile <(printf 'extendedKeyUsage=clientAuth\n') 2>/dev/null
openssl pkcs12 -export -inkey client.key -in client.crt -passout "pass:$pass" -out client.p12
openssl pkcs12 -export -legacy -inkey client.key -in client.crt -passout "pass:$pass" -out client-legacy.p12 2>/dev/null
base64 -w0 client.p12 > client.p12.b64

openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-ca.key -out foreign-ca.crt -days $days \
  -subj "$(subj 'foreign CA')" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout foreign-server.key -out foreign-server.csr -subj "$(subj 'pop.edge.test')" 2>/dev/null
openssl x509 -req -in foreign-server.csr -CA foreign-ca.crt -CAkey foreign-ca.key -CAcreateserial \
  -out foreign-server.crt -days $days -extfile <(printf 'subjectAltName=%s\n' "$sans") 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout foreign-client.key -out foreign-client.csr -subj "$(subj 'foreign client')" 2>/dev/null
openssl x509 -req -in foreign-client.csr -CA foreign-ca.crt -CAkey foreign-ca.key -CAcreateserial \
  -out foreign-client.crt -days $days 2>/dev/null
# The update signing key (ECDSA P-256): the client holds only the public half.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out update-signing.key 2>/dev/null
openssl pkey -in update-signing.key -pubout -out update-signing.pub
# A second key of the same kind, for packages signed by someone else.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out foreign-signing.key 2>/dev/null
rm -f ./*.csr ./*.srl
chmod 600 ./*.key
printf '%s\n' "$addr" "$@" > addresses.txt
