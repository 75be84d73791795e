#!/usr/bin/env bash
# Installs what bench/dispatch_bench's grpc-go baseline needs on Debian 12: the Go toolchain,
# Debian's grpc-go (1.33) and the protobuf Go plugin it was built for (protoc-gen-go 1.3, which
# generates gRPC code with `--go_out=plugins=grpc:`). Benchmarks only; CI does not need these.
# Safe to run again.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh" golang-go golang-google-grpc-dev golang-goprotobuf-dev protobuf-compiler
