#!/usr/bin/env bash
# Installs the build tree into a scratch prefix; checks that nothing of the tests, examples or
# benchmarks, and no internal/ header, was installed; builds the README's first service (app/)
# against the installed package with find_package(orvex CONFIG REQUIRED); serves it on a free port, calls it with
# Debian's grpcio, stops it with SIGTERM and expects exit 0. Does the same for app2/, whose
# handler is described by the description the installed protoc-gen-orvex generates from its
# .proto, with a unary and a streaming call. Then the two services of shop/ (orders calls
# inventory through the generated client; settings from a file and the environment): an error
# record of inventory reaches orders' caller with its status, both access lines carry the
# caller's request id, and SIGTERM stops both with exit 0. Also checks the project's defaults:
# a configure without a build type is Release, and as a subproject orvex builds no tests,
# examples or benchmarks. Prints "voduz ok" when every check passed.
set -euo pipefail
build=$1; src=$2; san=${3:-}
root=$(cd "$src/../.." && pwd)
work=$(mktemp -d)
pid=""; inventory_pid=""; orders_pid=""
cleanup() {
  for p in "$pid" "$inventory_pid" "$orders_pid"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then kill -KILL "$p"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The installed package: libraries and headers of the framework only.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/lib/cmake/orvex/orvex_proto.cmake" ] || fail "orvex_proto.cmake not installed"
[ -f "$prefix/include/framework/voduz/service/serve.h" ] || fail "serve.h not installed"
leaked=$(cd "$prefix" && find . \( -name '*_test*' -o -name '*testing*' -o -name '*testproto*' \
  -o -path '*/examples/*' -o -path '*/bench/*' -o -path '*/tests/*' -o -path '*/testdata/*' \
  -o -name 'greeter*' -o -name 'dispatch_bench*' -o -name 'libgtest*' \) -print)
[ -z "$leaked" ] || fail "test, example or benchmark files installed: $leaked"
# A module's internal/ headers are its own: an application builds against what is installed.
internal=$(cd "$prefix/include" && find . -path '*/internal/*' -print)
[ -z "$internal" ] || fail "internal headers installed: $internal"

# The project's defaults.
cmake -S "$root" -B "$work/defaults" -G Ninja -DORVEX_CCACHE=OFF >/dev/null
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/defaults/CMakeCache.txt" ||
  fail "a configure without a build type is not Release"
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
add_subdirectory("$root" orvex)
EOF
cmake -S "$work/parent" -B "$work/parent/build" -G Ninja -DORVEX_CCACHE=OFF >/dev/null
for opt in ORVEX_BUILD_TESTS ORVEX_BUILD_EXAMPLES ORVEX_BUILD_BENCHMARKS; do
  grep -q "^$opt:BOOL=OFF$" "$work/parent/build/CMakeCache.txt" || fail "$opt is on in a subproject"
done
if ninja -C "$work/parent/build" -t targets all | grep -qE '^(greeter_server|dispatch_bench|voduz_serve_test)[:.]'; then
  fail "a subproject builds tests, examples or benchmarks"
fi

# The README's first service, from the installed package.
flags=""
[ -n "$san" ] && flags="-fsanitize=$san"
cmake -S "$src/app" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/app" >/dev/null

# Starts BINARY on a free port and sets $address from its first line; stop_app ends it.
serve() {
  mkfifo "$work/out-$2"
  "$1" 127.0.0.1:0 >"$work/out-$2" 2>"$work/err" &
  pid=$!
  exec 3<"$work/out-$2"
  line=""
  read -r -t 120 line <&3 || fail "no address from $2: $(cat "$work/err")"
  case "$line" in
    "listening on "*) address=${line#listening on } ;;
    *) fail "unexpected first line from $2: $line" ;;
  esac
}
# SIGTERM to the served app, which must exit 0.
stop_app() {
  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  pid=""
  exec 3<&-
  [ "$rc" -eq 0 ] || fail "$1 exited $rc after SIGTERM: $(cat "$work/err")"
}

serve "$work/app/hello_server" app
/usr/bin/python3 - "$address" <<'EOF'
import sys
import grpc
with grpc.insecure_channel(sys.argv[1], options=[("grpc.enable_http_proxy", 0)]) as ch:
    say = ch.unary_unary("/hello.Greeter/SayHello", request_serializer=lambda b: b,
                         response_deserializer=lambda b: b)
    reply = say(b"\n\x05world", timeout=30)  # HelloRequest{name: "world"}
if reply != b"\n\x0bHello world":  # HelloReply{message: "Hello world"}
    sys.exit(f"unexpected reply {reply!r}")
EOF
stop_app app

# A handler described by the generated description, from the installed plugin.
[ -x "$prefix/bin/protoc-gen-orvex" ] || fail "protoc-gen-orvex not installed"
cmake -S "$src/app2" -B "$work/app2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/app2" >/dev/null
grep -q 'class GreeterDescription' "$work/app2/hello.orvex.h" || fail "no description generated"
serve "$work/app2/hello2_server" app2
/usr/bin/python3 - "$address" <<'EOF'
import sys
import grpc
ident = dict(request_serializer=lambda b: b, response_deserializer=lambda b: b)
with grpc.insecure_channel(sys.argv[1], options=[("grpc.enable_http_proxy", 0)]) as ch:
    reply = ch.unary_unary("/hello.Greeter/SayHello", **ident)(b"\n\x05world", timeout=30)
    if reply != b"\n\x0bHello world":
        sys.exit(f"unexpected reply {reply!r}")
    call = ch.unary_stream("/hello.Greeter/SayHellos", **ident)
    replies = list(call(b"\n\x05world", timeout=30))
    if replies != [b"\n\x0dHello world 1", b"\n\x0dHello world 2"]:
        sys.exit(f"unexpected stream {replies!r}")
EOF
stop_app app2

# Two executables of one directory may generate from the same .proto (one rule makes the files).
mkdir -p "$work/twice-src"
cp "$src/app2/hello.proto" "$work/twice-src/"
printf '#include "hello.pb.h"\nint main() { hello::HelloRequest r; return r.name().size(); }\n' >"$work/twice-src/main.cc"
cat >"$work/twice-src/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.25)
project(twice LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(orvex CONFIG REQUIRED)
foreach(t one two)
  add_executable(${t} main.cc)
  orvex_generate_proto(TARGET ${t} PROTOS hello.proto)
endforeach()
EOF2
cmake -S "$work/twice-src" -B "$work/twice" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/twice.log" 2>&1 ||
  fail "two targets sharing a .proto: $(cat "$work/twice.log")"
cmake --build "$work/twice" >>"$work/twice.log" 2>&1 || fail "two targets sharing a .proto: $(cat "$work/twice.log")"

# The README's second service: orders calls inventory through the generated client, both built
# from one proto library; settings from files and the environment; no signal function called.
cmake -S "$src/shop" -B "$work/shop" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/shop" >/dev/null
for f in "$work/shop/api/inventory.orvex_client.h" "$work/shop/api/common.pb.h"; do
  [ -f "$f" ] || fail "not generated: $f"
done
if grep -nE 'signal|sigaction|sigprocmask|BlockTermination' "$src/shop/"*.cc; then
  fail "the shop's services call a signal function themselves"
fi
"$work/shop/orders" --help >"$work/orders-help" || fail "orders --help failed"
for flag in --address --log-level --log-format --metrics-address --config --tls-cert --tokens --inventory --prefix; do
  grep -q -- "$flag" "$work/orders-help" || fail "orders --help does not list $flag"
done
printf 'stock:\n  apple: 5\n' >"$work/inventory.yaml"
printf 'prefix: web-\n' >"$work/orders.yaml"
# Starts NAME ARGS... in the background; sets ${NAME}_pid and ${NAME}_address.
start_svc() {
  local name=$1; shift
  mkfifo "$work/out-$name"
  "$work/shop/$name" "$@" >"$work/out-$name" 2>"$work/err-$name" &
  eval "${name}_pid=$!"
  exec {fd}<"$work/out-$name"
  local line=""
  read -r -t 120 line <&$fd || fail "no address from $name: $(cat "$work/err-$name")"
  case "$line" in
    "listening on "*) eval "${name}_address=${line#listening on }" ;;
    *) fail "unexpected first line from $name: $line" ;;
  esac
}
start_svc inventory --address 127.0.0.1:0 --config "$work/inventory.yaml"
pid=$inventory_pid
ORDERS_INVENTORY=$inventory_address start_svc orders --address 127.0.0.1:0 --config "$work/orders.yaml"
/usr/bin/python3 - "$orders_address" <<'EOF2'
import sys
import grpc
ident = dict(request_serializer=lambda b: b, response_deserializer=lambda b: b)
def item(sku, count):  # shop.Item
    return b"\n" + bytes([len(sku)]) + sku.encode() + b"\x10" + bytes([count])
with grpc.insecure_channel(sys.argv[1], options=[("grpc.enable_http_proxy", 0)]) as ch:
    place = ch.unary_unary("/shop.Orders/Place", **ident)
    reply = place(item("apple", 2), timeout=30, metadata=[("x-request-id", "shop-rid-1")])
    if reply != b"\n\x05web-1\x10\x03":  # Order{id: "web-1", left: 3}: 5 from the file, less 2
        sys.exit(f"unexpected order {reply!r}")
    for sku, count, code, detail in [("pear", 1, grpc.StatusCode.NOT_FOUND, "no sku pear"),
                                     ("apple", 9, grpc.StatusCode.FAILED_PRECONDITION, "only 3 of apple left")]:
        try:
            place(item(sku, count), timeout=30)
            sys.exit(f"{sku}: no error")
        except grpc.RpcError as e:
            if e.code() != code or f'"Id":"inventory","Detail":"{detail}"' not in e.details():
                sys.exit(f"{sku}: {e.code()} {e.details()}")
EOF2
for name in inventory orders; do
  grep -q 'msg=request method=/shop\.[A-Za-z]*/[A-Za-z]* code=OK .*x-request-id=shop-rid-1' "$work/err-$name" ||
    fail "$name's access line lacks the request id: $(cat "$work/err-$name")"
done
grep -q 'code=NOT_FOUND' "$work/err-orders" || fail "orders logged no NOT_FOUND: $(cat "$work/err-orders")"
for name in orders inventory; do
  eval "p=\$${name}_pid"
  kill -TERM "$p"
  rc=0
  wait "$p" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name exited $rc after SIGTERM: $(cat "$work/err-$name")"
  eval "${name}_pid=''"
done
pid=""
echo "voduz ok"
