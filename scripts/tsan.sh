#!/usr/bin/env bash
# The concurrency types (context, channels, executor, wait group) under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
build="$here/build-tsan"
bash "$here/scripts/build.sh" "$build" -DORVEX_SANITIZE=thread
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L concurrency
