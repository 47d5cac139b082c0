#!/usr/bin/env bash
# Builds every libFuzzer harness over the real project libraries with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in its own build folder, then
# runs each harness for SECONDS from its checked-in corpus and dictionary.
#
#   fuzz/run.sh SECONDS [HARNESS...]      all harnesses when none is named
#
# Environment:
#   VELMORA_FUZZ_JOBS   harnesses run at once (default: a quarter of the cores, at least 1)
#   VELMORA_FUZZ_BUILD  build folder (default: build-fuzz in the source tree)
#   VELMORA_ORT_DIR     the unpacked ONNX Runtime (default: where ./velmora.sh puts it)
#
# Prints, per harness, the executions done. Exits non-zero when building fails or
# when a harness finds a crash, a leak, a time-out or a broken property; the
# failing input and the log stay in <build folder>/fuzz-out/<harness>/.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
SECONDS_EACH="${1:?usage: fuzz/run.sh SECONDS [HARNESS...]}"
shift
[[ "$SECONDS_EACH" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a positive number" >&2; exit 2; }

BUILD="${VELMORA_FUZZ_BUILD:-$ROOT/build-fuzz}"
CACHE_DIR="${VELMORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-build}"
ORT_DIR="${VELMORA_ORT_DIR:-$CACHE_DIR/onnxruntime-0.4.9}"
CORES="$(nproc)"
JOBS="${VELMORA_FUZZ_JOBS:-$(( CORES / 4 > 0 ? CORES / 4 : 1 ))}"

# name | libFuzzer options | extra seed folder (relative to the build folder)
HARNESSES=(
  "native_net_fuzz|-max_len=4096 -timeout=10|fixtures/native_net"
  "base64_fuzz|-max_len=512 -timeout=10|"
  "fox_frames_fuzz|-max_len=16384 -timeout=10|"
  "inference_reply_fuzz|-max_len=12288 -timeout=60|"
  "recent_sessions_fuzz|-max_len=2048 -timeout=10|"
  "window_state_fuzz|-max_len=2048 -timeout=10|"
  "update_manifest_fuzz|-max_len=2048 -timeout=10|"
  "minisign_fuzz|-max_len=2048 -timeout=10|"
  "json_body_fuzz|-max_len=4096 -timeout=10|"
)

selected=()
for spec in "${HARNESSES[@]}"; do
  name="${spec%%|*}"
  if [ $# -eq 0 ]; then
    selected+=("$spec")
  else
    for want in "$@"; do [ "$want" = "$name" ] && selected+=("$spec"); done
  fi
done
[ ${#selected[@]} -gt 0 ] || { echo "fuzz: no harness named $*" >&2; exit 2; }

CC="$(command -v clang-19 || true)"
CXX="$(command -v clang++-19 || true)"
if [ -z "$CC" ] || [ -z "$CXX" ]; then
  echo "fuzz: clang-19 not found (Debian packages clang-19 and libclang-rt-19-dev; ./velmora.sh build installs them)" >&2
  exit 1
fi
[ -f "$ORT_DIR/include/onnxruntime_c_api.h" ] \
  || { echo "fuzz: ONNX Runtime not found in $ORT_DIR (run ./velmora.sh build first)" >&2; exit 1; }

FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
echo "fuzz: configuring $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DVELMORA_FUZZ=ON -DVELMORA_ORT_DIR="$ORT_DIR" >/dev/null \
  || { echo "fuzz: configuring $BUILD failed" >&2; exit 1; }
echo "fuzz: building the harnesses with $CXX"
cmake --build "$BUILD" -j "$CORES" --target fuzz_harnesses \
  || { echo "fuzz: building the harnesses failed" >&2; exit 1; }

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"

# Runs one harness; its outcome goes to <out>/result.
run_one() {
  local spec="$1"
  local name="${spec%%|*}" rest="${spec#*|}"
  local options="${rest%%|*}" extra="${rest#*|}"
  local out="$BUILD/fuzz-out/$name"
  rm -rf "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* "$out/result"
  mkdir -p "$out/corpus"
  # The harnesses' scratch files (rewritten on every input) go to memory where possible.
  local scratch
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch="$(mktemp -d "/dev/shm/velmora-$name.XXXXXX")"
  else
    scratch="$(mktemp -d "$out/tmp.XXXXXX")"
  fi
  local seeds=()
  [ -d "$HERE/corpus/$name" ] && seeds+=("$HERE/corpus/$name")
  [ -n "$extra" ] && seeds+=("$BUILD/$extra")
  local dict=()
  [ -f "$HERE/$name.dict" ] && dict=(-dict="$HERE/$name.dict")
  local started=$SECONDS rc=0
  # shellcheck disable=SC2086
  (cd "$out" && TMPDIR="$scratch" "$BUILD/fuzz/$name" $options "${dict[@]}" \
     -max_total_time="$SECONDS_EACH" -rss_limit_mb=2560 -print_final_stats=1 \
     -artifact_prefix="$out/" "$out/corpus" "${seeds[@]}") >"$out/log" 2>&1 || rc=$?
  rm -rf "$scratch"
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n1)"
  local found
  found="$(find "$out" -maxdepth 1 \( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \) -print -quit)"
  if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
    echo "$name: ${runs:-?} executions in $(( SECONDS - started )) s, no finding" >"$out/result"
  else
    {
      echo "$name: FAILED after ${runs:-?} executions (exit $rc)"
      [ -n "$found" ] && echo "  input: $found"
      echo "  log: $out/log"
      grep -m1 -E "^(property failed|==[0-9]+==ERROR|SUMMARY|.*runtime error)" "$out/log" | sed 's/^/  /' || true
    } >"$out/result"
  fi
}

echo "fuzz: ${#selected[@]} harness(es), $SECONDS_EACH s each, $JOBS at a time"
running=0
for spec in "${selected[@]}"; do
  run_one "$spec" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for spec in "${selected[@]}"; do
  name="${spec%%|*}"
  cat "$BUILD/fuzz-out/$name/result"
  grep -q "FAILED" "$BUILD/fuzz-out/$name/result" && status=1
done
exit "$status"
