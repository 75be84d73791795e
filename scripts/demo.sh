#!/usr/bin/env bash
# The graceful-shutdown demonstration: installs what is missing, builds, starts the server,
# starts the client, sends SIGINT to the server two seconds into the call, and prints both
# transcripts. The client's last line is "all fine" when the server let the call finish.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build-demo" -DORVEX_BUILD_TESTS=OFF
bin="$here/build-demo/test_server/graceful_shutdown/graceful_shutdown"

work=$(mktemp -d)
trap 'kill $server_pid $client_pid 2>/dev/null || true; rm -rf "$work"' EXIT
server_pid="" client_pid=""

"$bin" server >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
"$bin" client >"$work/client.out" 2>"$work/client.err" &
client_pid=$!

# Wait (without a time limit of our own beyond 60 s) for the call to reach the server.
for _ in $(seq 600); do
  grep -q "Starting long-running operation" "$work/server.out" && break
  sleep 0.1
done
grep -q "Starting long-running operation" "$work/server.out" || { echo "the call never started"; exit 1; }
sleep 2
kill -INT "$server_pid"
server_rc=0; wait "$server_pid" || server_rc=$?
client_rc=0; wait "$client_pid" || client_rc=$?

echo "=== server: standard output (exit status $server_rc)"
cat "$work/server.out"
echo "=== server: standard error"
cat "$work/server.err"
echo "=== client: standard output (exit status $client_rc)"
cat "$work/client.out"
echo "=== client: standard error"
cat "$work/client.err"
tail -n 1 "$work/client.err" | grep -q "all fine"
