#!/usr/bin/env bash
# Measures the wall time of CI's run (.ci/run) on a clean clone of HEAD, confined to two cores as
# on CI's smallest machine. Usage: scripts/ci-time.sh [cold|warm] [CORES]
#   cold: an empty compiler cache of its own (the first run on a new machine);
#   warm: the machine's cache, as after a developer's build (the default).
# CORES is a taskset list (default 0,1). Prints one line: "ci-time MODE CORES: N s (exit RC)".
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-warm}
cores=${2:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$here" "$work/orvex"
if [ "$mode" = cold ]; then
  export CCACHE_DIR="$work/ccache"
fi
start=$(date +%s)
(cd "$work/orvex" && CI=true taskset -c "$cores" bash .ci/run) >"$work/log" 2>&1
rc=$?
took=$(( $(date +%s) - start ))
tail -n 25 "$work/log"
cp "$work/log" "$here/ci-time-$mode.log" 2>/dev/null || true
echo "ci-time $mode $cores: $took s (exit $rc)"
exit $rc
