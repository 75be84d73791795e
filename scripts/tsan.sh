#!/usr/bin/env bash
# The concurrency tests under ThreadSanitizer: the base types (context, channels, executor, wait
# group), the servers' lifecycles, the client, the memory transport, and the gRPC server with
# its dispatch. The gRPC libraries are not instrumented: scripts/tsan.supp names the library
# frames whose reports are suppressed, and why.
#
# Usage: scripts/tsan.sh [BUILD_DIR]   (default build-tsan)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
build=${1:-"$here/build-tsan"}
bash "$here/scripts/build.sh" "$build" -DORVEX_SANITIZE=thread
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$here/scripts/tsan.supp}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L concurrency
