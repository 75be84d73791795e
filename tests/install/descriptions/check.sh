#!/usr/bin/env bash
# Builds the handlers of handlers.cc against the descriptions that the build tree's
# protoc-gen-orvex writes for descriptions.proto and nopackage.proto: the accepted ones must
# compile; each misfit must fail to compile, its first static assertion being the expected line
# (with g++, the only one where the table says 1); and the plugin must refuse a clashing name.
# The misfits are compiled three at a time with the commands CMake wrote for them
# (compile_commands.json), by the compiler CMake picks (CXX=clang++ works too). Prints
# "descriptions ok" when every case did.
# Usage: check.sh SOURCE_DIR PLUGIN (KEEP=1 keeps the scratch tree)
set -euo pipefail
root=$1; plugin=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$here" -B "$work" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DORVEX_SOURCE_DIR="$root" \
  -DORVEX_PROTOC_GEN_ORVEX="$plugin" >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
cmake --build "$work" --target accepted >"$work/accepted.log" 2>&1 ||
  fail "the accepted handler does not compile: $(cat "$work/accepted.log")"

# The plugin refuses a description whose name the file already gives to a message.
cat >"$work/clash.proto" <<'EOF'
syntax = "proto3";
package clash;
message Req {}
message GreeterDescription {}
service Greeter { rpc Hello(Req) returns (Req); }
EOF
if protoc --plugin=protoc-gen-orvex="$plugin" --orvex_out="$work" -I"$work" "$work/clash.proto" \
    >"$work/clash.log" 2>&1; then
  fail "the plugin accepted a clashing description"
fi
grep -qF "clash.proto: the description of service clash.Greeter, GreeterDescription, would clash with a name the file declares" \
  "$work/clash.log" || fail "clash: $(cat "$work/clash.log")"
echo "ok clash"
# And one whose typed client's name is taken.
sed 's/GreeterDescription/GreeterClient/' "$work/clash.proto" >"$work/clash2.proto"
if protoc --plugin=protoc-gen-orvex="$plugin" --orvex_out="$work" -I"$work" "$work/clash2.proto" \
    >"$work/clash2.log" 2>&1; then
  fail "the plugin accepted a clashing client"
fi
grep -qF "clash2.proto: the client of service clash.Greeter, GreeterClient, would clash with a name the file declares" \
  "$work/clash2.log" || fail "clash2: $(cat "$work/clash2.log")"
echo "ok client clash"

g="descgen.check.Greeter: "
req="const descgen::check::Request&, descgen::check::Reply*"
stream="std::shared_ptr<orvex::server::Stream>"
# case | how many static assertions | the first one's text
cases=(
  "incomplete|1|${g}the handler class must be complete where it is described"
  "missing_unary|1|${g}the handler has no public method orvex::Error SayHello(const orvex::Context&, ${req})"
  "private_unary|1|${g}the handler has no public method orvex::Error SayHello(const orvex::Context&, ${req})"
  "overloads_unary|1|${g}the handler has no public method orvex::Error SayHello(const orvex::Context&, ${req})"
  "wrong_reply|1|${g}the handler's SayHello has the wrong shape: it must be orvex::Error SayHello(const orvex::Context&, ${req}) (const or not)"
  "wrong_result|1|${g}the handler's SayHello has the wrong shape: it must be orvex::Error SayHello(const orvex::Context&, ${req}) (const or not)"
  "wrong_nested|1|${g}the handler's Count has the wrong shape: it must be orvex::Error Count(const orvex::Context&, const descgen::check::Request_Inner&, descgen::check::Reply*) (const or not)"
  "missing_stream|1|${g}the handler has no public method orvex::Error Chat(const orvex::Context&, ${stream})"
  "wrong_stream|1|${g}the handler's Listen has the wrong shape: it must be orvex::Error Listen(const orvex::Context&, ${stream}) (const or not)"
  "lower_rpc|any|descgen.check.Lower: rpc shout cannot be served by a handler: the framework serves methods whose names begin with an upper-case letter"
  "lower_service|1|lowercase: the service cannot be served by a handler: the framework serves services whose names begin with an upper-case letter"
  "empty_service|any|descgen.check.Empty: the service declares no rpc, so a handler of it has nothing to serve"
)
# The compile command of each case, one file per case.
/usr/bin/python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
for entry in json.load(open(f"{work}/compile_commands.json")):
    case = re.search(r"-DCASE_(\w+)", entry["command"])
    if case is None:
        continue  # the generated code
    name = case.group(1)
    with open(f"{work}/{name}.cmd", "w") as f:
        f.write(f"cd {entry['directory']} && {entry['command']}\n")
PY
for c in "${cases[@]}"; do
  IFS='|' read -r name count text <<<"$c"
  [ -f "$work/$name.cmd" ] || fail "$name: no such target"
  printf '%s\n' "$name"
done | xargs -P 3 -I{} sh -c 'sh "$1/$2.cmd" >"$1/$2.log" 2>&1; echo $? >"$1/$2.rc"' sh "$work" {}

for c in "${cases[@]}"; do
  IFS='|' read -r name count text <<<"$c"
  log="$work/$name.log"
  [ "$(cat "$work/$name.rc")" != 0 ] || fail "$name: the handler compiled"
  # g++: "static assertion failed: TEXT"; clang: "static_assert failed due to ... "TEXT"".
  assertion="static assertion failed|static_assert failed"
  grep -qE "$assertion" "$log" || fail "$name: failed without a static assertion: $(cat "$log")"
  first=$(grep -m1 -E "$assertion" "$log")
  case "$first" in
    *"static assertion failed: $text" | *"\"$text\"") ;;
    *) fail "$name: the first static assertion is not the expected one: $first" ;;
  esac
  # clang goes on to the consequences (the description it dropped) after the first one.
  if [ "$count" != any ] && ! grep -q "static_assert failed" "$log"; then
    n=$(grep -cE "$assertion" "$log")
    [ "$n" -eq "$count" ] || fail "$name: $n static assertions, expected $count: $(cat "$log")"
  fi
  echo "ok $name"
done
echo "descriptions ok"
