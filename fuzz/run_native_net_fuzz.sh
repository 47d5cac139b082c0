#!/usr/bin/env bash
# Builds the model adapter's libFuzzer harness with clang and runs it for a
# bounded time on the fixture models and the saved regressions.
#   run_native_net_fuzz.sh build WORKDIR
#   run_native_net_fuzz.sh run WORKDIR SEED_DIR SECONDS [extra libFuzzer flags...]
# "run" builds the harness first when it is missing or older than its sources.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
MODE="${1:?build or run}"
WORK="${2:?work folder}"
case "$MODE" in
  build) ;;
  run)
    SEEDS="${3:?seed folder}"
    SECONDS_TO_RUN="${4:?seconds}"
    shift 4
    ;;
  *) echo "usage: run_native_net_fuzz.sh build|run WORKDIR ..." >&2; exit 2 ;;
esac

CXX=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then CXX="$c"; break; fi
done
if [ -z "$CXX" ]; then
  echo "native_net fuzz: clang++ not found (needs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

SOURCES=("$HERE/native_net_fuzz.cpp" "$ROOT/src/native_net.cpp" \
         "$ROOT/framework/runtime/error.cpp" "$ROOT/framework/codec/utf8.cpp")
HEADERS=("$ROOT/src/native_net.hpp" "$ROOT/framework/runtime/error.hpp" \
         "$ROOT/framework/codec/utf8.hpp")
BIN="$WORK/native_net_fuzz"
mkdir -p "$WORK"

stale=0
[ -x "$BIN" ] || stale=1
for f in "${SOURCES[@]}" "${HEADERS[@]}" "$0"; do
  [ "$f" -nt "$BIN" ] && stale=1
done
if [ "$stale" = 1 ]; then
  echo "native_net fuzz: building with $CXX"
  "$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "${SOURCES[@]}" -lfmt -o "$BIN.tmp" \
    || { echo "native_net fuzz: building the harness failed" >&2; exit 1; }
  mv "$BIN.tmp" "$BIN"
fi
[ "$MODE" = build ] && exit 0

ls "$SEEDS"/*.onnx >/dev/null 2>&1 \
  || { echo "native_net fuzz: no seed models in $SEEDS" >&2; exit 1; }

# Every saved regression first, then a bounded run from the seeds.
if compgen -G "$HERE/regressions/*" >/dev/null; then
  "$BIN" "$HERE"/regressions/*
fi
CORPUS="$WORK/corpus"
mkdir -p "$CORPUS"
cp -f "$SEEDS"/*.onnx "$CORPUS"/
cd "$WORK"
"$BIN" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$HERE/native_net.dict" -print_final_stats=1 -artifact_prefix="$WORK/" \
  "$@" "$CORPUS"
echo "native_net fuzz: no crash in ${SECONDS_TO_RUN} s"
