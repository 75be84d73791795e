#!/usr/bin/env bash
# Installs what bench/dispatch_bench's grpc-go baseline needs on Debian 12: the Go toolchain,
# Debian's grpc-go (1.33) and the protobuf Go plugin it was built for (protoc-gen-go 1.3, which
# generates gRPC code with `--go_out=plugins=grpc:`). Benchmarks only; CI does not need these.
# Safe to run again.
set -euo pipefail
pkgs=(golang-go golang-google-grpc-dev golang-goprotobuf-dev protobuf-compiler)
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
