#!/usr/bin/env bash
# Builds the grpc-go baseline server of dispatch_bench offline against Debian's Go packages
# (scripts/bench-deps.sh installs them): build.sh OUTPUT_BINARY.
# The Go code of bench/dispatch_bench.proto is generated here with Debian's protoc-gen-go 1.3,
# whose `plugins=grpc` option writes the grpc-go 1.33 service code.
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
for tool in go protoc protoc-gen-go; do
  command -v "$tool" >/dev/null || { echo "goserver: $tool not found (run scripts/bench-deps.sh)" >&2; exit 1; }
done
[ -d /usr/share/gocode/src/google.golang.org/grpc ] ||
  { echo "goserver: grpc-go not found in /usr/share/gocode (run scripts/bench-deps.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/orvexbench/bench" "$work/src/orvexbench/goserver" "$(dirname "$out")"
protoc -I"$here/.." --go_out=plugins=grpc,paths=source_relative:"$work/src/orvexbench/bench" \
  "$here/../dispatch_bench.proto"
cp "$here/main.go" "$work/src/orvexbench/goserver/"
cd "$work/src/orvexbench/goserver"
GOPATH="$work:/usr/share/gocode" GO111MODULE=off GOPROXY=off GOFLAGS= GOCACHE="$work/cache" \
  go build -o "$out" .
