#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in DIR (created when missing), with openssl:
#   ca.pem/ca.key                  the test CA
#   server.pem/.key                CN=localhost, SANs localhost and 127.0.0.1, by the CA
#   renewed.pem/.key               the same names, CN=localhost-renewed (a rotation's new cert)
#   named.pem/.key                 CN=service.internal, SAN service.internal only
#   expired.pem/.key               as server.pem, valid in 2020 only
#   client.pem/.key                CN=client-a, SANs client-a.orvex and spiffe://orvex/client-a
#   client-b.pem/.key              CN=client-b, SAN client-b.orvex (a client's renewed cert)
#   other-ca.pem/.key              another CA
#   other-server.pem/.key          as server.pem, by the other CA
#   other-client.pem/.key          CN=intruder, by the other CA
# Usage: make_certs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }

newkey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key"; }

ca() {  # NAME CN
  newkey "$1"
  ossl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2/O=orvex tests" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() {  # NAME CA CN SAN USAGE [START END]
  newkey "$1"
  ossl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3/O=orvex tests"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$4" "$5" >"$1.ext"
  if [ $# -ge 7 ]; then
    # A fixed validity window needs `openssl ca`, which keeps a small database.
    mkdir -p "$1.db"
    : >"$1.db/index.txt"
    echo 1000 >"$1.db/serial"
    cat >"$1.db/ca.cnf" <<CNF
[ca]
default_ca = d
[d]
database = $1.db/index.txt
new_certs_dir = $1.db
serial = $1.db/serial
default_md = sha256
policy = p
unique_subject = no
[p]
commonName = supplied
organizationName = optional
CNF
    ossl ca -batch -config "$1.db/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
      -startdate "$6" -enddate "$7" -extfile "$1.ext" -notext
  else
    ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 825 \
      -extfile "$1.ext"
  fi
  rm -f "$1.csr" "$1.ext"
}

ca ca "orvex test CA"
leaf server ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth
leaf renewed ca localhost-renewed "DNS:localhost,IP:127.0.0.1" serverAuth
leaf named ca service.internal "DNS:service.internal" serverAuth
leaf expired ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth 20200101000000Z 20200102000000Z
leaf client ca client-a "DNS:client-a.orvex,URI:spiffe://orvex/client-a" clientAuth
leaf client-b ca client-b "DNS:client-b.orvex" clientAuth
ca other-ca "another CA"
leaf other-server other-ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth
leaf other-client other-ca intruder "DNS:intruder.orvex" clientAuth
