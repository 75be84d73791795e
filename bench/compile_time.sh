#!/usr/bin/env bash
# Compile time of an application's handler file: the greeter's handler object written against the
# framework's contract headers (compile_time/framework_handler.cc) against the same methods on the
# generated synchronous gRPC service (compile_time/raw_handler.cc), with the flags the build uses
# for examples/greeter/greeter.cc. Both are compiled N times, alternating, and the medians and
# their ratio are printed; then the preprocessed line counts of the contract headers.
#
# Usage: bench/compile_time.sh BUILD_DIR [N]
#   BUILD_DIR: a configured and built tree (a Release one is what users compile with), e.g.
#     cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel
#   N: compilations of each file (default 5).
# Goal: the framework's file compiles in at most 1.3x the time of the raw one.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/compile_time.sh BUILD_DIR [N]}" && pwd)
runs=${2:-5}
db="$build/compile_commands.json"
[[ -f "$db" ]] || { echo "no $db: configure the tree with CMake first" >&2; exit 1; }
[[ -f "$build/examples/greeter/greeter.grpc.pb.h" ]] || {
  echo "no generated greeter headers in $build: build the tree first" >&2
  exit 1
}

# The compiler and its flags for greeter.cc, without the launcher (ccache would answer from its
# cache), the output, the dependency file and the source.
mapfile -t cmd < <(python3 - "$db" "$here/examples/greeter/greeter.cc" <<'EOF'
import json, shlex, sys
db, source = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    if entry["file"] != source:
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    if args and args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-c"):
            skip = a != "-c"
        elif a in ("-MD", "-MMD", source):
            pass
        else:
            out.append(a)
    print("\n".join(out))
    break
EOF
)
[[ ${#cmd[@]} -gt 0 ]] || { echo "greeter.cc is not in $db" >&2; exit 1; }

# The flags are relative to the build directory, as the build runs them.
cd "$build"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

compile_ms() {
  local start end
  start=$(date +%s%N)
  "${cmd[@]}" -c "$1" -o "$tmp/out.o"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fw_src="$here/bench/compile_time/framework_handler.cc"
raw_src="$here/bench/compile_time/raw_handler.cc"
echo "compiler: ${cmd[0]} $(${cmd[0]} -dumpfullversion 2>/dev/null || true)"
echo "flags:    ${cmd[*]:1}"
# One unmeasured run of each warms the file cache.
compile_ms "$fw_src" >/dev/null
compile_ms "$raw_src" >/dev/null
: >"$tmp/fw"
: >"$tmp/raw"
for ((i = 1; i <= runs; i++)); do
  compile_ms "$fw_src" >>"$tmp/fw"
  compile_ms "$raw_src" >>"$tmp/raw"
done
fw=$(median <"$tmp/fw")
raw=$(median <"$tmp/raw")
printf '\n%-44s %10s\n' "handler file ($runs runs each, alternating)" "median ms"
printf '%-44s %10s   (%s)\n' "framework (framework_handler.cc)" "$fw" "$(tr '\n' ' ' <"$tmp/fw")"
printf '%-44s %10s   (%s)\n' "generated gRPC service (raw_handler.cc)" "$raw" "$(tr '\n' ' ' <"$tmp/raw")"
awk -v f="$fw" -v r="$raw" 'BEGIN { printf "%-44s %10.2fx   (goal: at most 1.30x)\n", "ratio framework / raw", f / r }'

# Preprocessed size of what a handler and an application's main include, with the same flags.
printf '\n%-44s %10s\n' "header" "lines (-E)"
for h in framework/base/error.h framework/base/context.h framework/codec/any_ref.h \
         framework/codec/codec.h framework/server/server.h framework/util/reflect/reflect.h \
         framework/voduz/service/service.h framework/voduz/service/serve.h \
         "<grpcpp/grpcpp.h>" "<nlohmann/json.hpp>"; do
  if [[ $h == \<* ]]; then inc="#include $h"; else inc="#include \"$h\""; fi
  n=$(printf '%s\n' "$inc" | "${cmd[@]}" -E -x c++ - | wc -l)
  printf '%-44s %10s\n' "$h" "$n"
done
