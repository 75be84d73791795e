#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then configures, builds and runs an outside
# application that finds the framework with find_package(orvex CONFIG REQUIRED).
set -euo pipefail
build=$1; src=$2; san=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
flags=""
[ -n "$san" ] && flags="-fsanitize=$san"
cmake -S "$src/app" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/app" >/dev/null
"$work/app/outside_app"
