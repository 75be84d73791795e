#!/usr/bin/env bash
# Installs what building and testing orvex needs on Debian 12, or the packages named as
# arguments instead (scripts/bench-deps.sh). Safe to run again.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libabsl-dev
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libc-ares-dev
  python3 python3-grpcio python3-protobuf
  clang libclang-rt-14-dev
  ccache python3-h2
  prometheus-cpp-dev libspdlog-dev libopentracing-dev libthrift-dev thrift-compiler
  libcurl4-openssl-dev prometheus python3-grpc-tools
  libboost-dev
  libprotoc-dev
  openssl  # the TLS tests make their certificates with it
  libnats-dev nats-server  # the NATS broker module (C client 3.4) and the server its tests start
  etcd-server etcd-client golang-etcd-server-dev golang-github-gogo-protobuf-dev  # etcd registry: server for tests, v3 API .proto files
  libyaml-cpp-dev libcli11-dev  # configuration files (YAML and JSON) and the common command-line flags
)
[ $# -eq 0 ] || pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
