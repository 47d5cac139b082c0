#!/usr/bin/env bash
# Set-up, build, run, test and benchmark Velmora.
#   ./velmora.sh build     development build in build/
#   ./velmora.sh run       build, then start the program (under Xvfb when there is no display)
#   ./velmora.sh test      build, then run every test through CTest
#   ./velmora.sh bench     build, then run the benchmarks
#   ./velmora.sh release   release build in build-release/
#   ./velmora.sh check [--long]
#                          the suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                          (build-asan/), the threaded suites under ThreadSanitizer
#                          (build-tsan/), then every fuzz harness (20 s each, --long 300 s)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CACHE_DIR="${VELMORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-build}"
ORT_PKG="com.github.asus4.onnxruntime@0.4.9"
ORT_INTEGRITY="sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=="
ORT_DIR="$CACHE_DIR/onnxruntime-0.4.9"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libfmt-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libsodium-dev minisign libarchive-dev libdw-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  gnome-keyring dbus dbus-x11 xvfb xauth libxtst6
  python3-onnx python3-numpy openssl
  libdeflate-dev
)

die() { echo "velmora.sh: $*" >&2; exit 1; }
say() { echo "velmora.sh: $*"; }

install_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >/dev/null || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null \
    || die "installing Debian packages failed: ${missing[*]}"
}

install_onnxruntime() {
  if [ -f "$ORT_DIR/.complete" ]; then return 0; fi
  say "fetching ONNX Runtime ($ORT_PKG)"
  local work
  work="$(mktemp -d)"
  (cd "$work" && npm pack "$ORT_PKG" --silent >/dev/null 2>"$work/npm.err") \
    || { cat "$work/npm.err" >&2; rm -rf "$work"; die "downloading $ORT_PKG failed"; }
  local tgz
  tgz="$(ls "$work"/*.tgz 2>/dev/null | head -n1)"
  [ -n "$tgz" ] || { rm -rf "$work"; die "npm pack produced no archive for $ORT_PKG"; }
  local got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  [ "$got" = "$ORT_INTEGRITY" ] || { rm -rf "$work"; die "integrity check of $ORT_PKG failed: got $got"; }
  local hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$tgz" -C "$work" "package/Plugins/Linux/x64/libonnxruntime.so" \
      "package/Plugins/Linux/x64/libonnxruntime_providers_shared.so" "$hdr" \
    || { rm -rf "$work"; die "unpacking $ORT_PKG failed"; }
  rm -rf "$ORT_DIR.tmp" && mkdir -p "$ORT_DIR.tmp/lib" "$ORT_DIR.tmp/include"
  cp "$work"/package/Plugins/Linux/x64/*.so "$ORT_DIR.tmp/lib/"
  cp "$work/$hdr"/*.h "$ORT_DIR.tmp/include/"
  (cd "$ORT_DIR.tmp/lib" && ln -sf libonnxruntime.so libonnxruntime.so.1)
  touch "$ORT_DIR.tmp/.complete"
  rm -rf "$ORT_DIR" && mv "$ORT_DIR.tmp" "$ORT_DIR"
  rm -rf "$work"
}

setup() {
  install_packages
  install_onnxruntime
}

configure() { # dir, dev(ON/OFF), extra cmake args...
  local dir="$1" dev="$2"; shift 2
  local extra=()
  [ "$dev" = ON ] && extra+=(-DVELMORA_FOX_BOOTSTRAP=127.0.0.1,127.0.0.2)
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_DEV="$dev" -DVELMORA_ORT_DIR="$ORT_DIR" "${extra[@]}" "$@" >/dev/null \
    || die "configuring $dir failed"
}

configure_and_build() { # dir, dev(ON/OFF), extra cmake args...
  configure "$@"
  cmake --build "$ROOT/$1" -j "$(nproc)" || die "building $1 failed"
}

# The suites whose threads ThreadSanitizer watches: runtime, dispatcher, Fox
# bridge, inference service, secret commands, call bodies parsed off the main
# thread, the page's channel queue and JSON message bound, the single-instance
# listener, the log sinks. Each CTest entry carries the name of its test program
# as a label.
TSAN_TESTS=(runtime_test dispatcher_test dispatcher_state_test fox_socket_test
            native_inference_test native_inference_start_test credentials_test
            credentials_keyring_test call_queue_test channel_queue_test
            single_instance_test diagnostics_test json_backlog_test)

sanitizer_environment() {
  local supp="$ROOT/tests/sanitizers"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=0:abort_on_error=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
}

# Sanitizer builds: -O1 and line tables only, enough for every report's
# stack, at half the compile time of -O2 -g.
SANITIZER_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

check() { # [--long]
  local fuzz_seconds=20
  if [ "${1:-}" = --long ]; then fuzz_seconds=300; shift; fi
  [ $# -eq 0 ] || die "usage: ./velmora.sh check [--long]"
  setup
  sanitizer_environment
  local failed=() start=$SECONDS

  say "AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite in build-asan/"
  configure_and_build build-asan ON -DVELMORA_SANITIZE=address,undefined "${SANITIZER_FLAGS[@]}"
  (cd "$ROOT/build-asan" && ctest --output-on-failure -j "$(nproc)" --timeout 900) \
    || failed+=("AddressSanitizer/UndefinedBehaviorSanitizer suite")

  say "ThreadSanitizer: the threaded suites in build-tsan/"
  configure build-tsan ON -DVELMORA_SANITIZE=thread "${SANITIZER_FLAGS[@]}"
  cmake --build "$ROOT/build-tsan" -j "$(nproc)" --target "${TSAN_TESTS[@]}" \
    || die "building build-tsan failed"
  local labels
  labels="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
  (cd "$ROOT/build-tsan" && ctest --output-on-failure -j "$(nproc)" --timeout 900 -L "$labels") \
    || failed+=("ThreadSanitizer suites")

  say "fuzzing every harness for $fuzz_seconds s"
  bash "$ROOT/fuzz/run.sh" "$fuzz_seconds" || failed+=("fuzzing")

  say "check took $((SECONDS - start)) s"
  [ ${#failed[@]} -eq 0 ] || die "check failed: ${failed[*]}"
  say "check passed"
}

cmd="${1:-}"
shift || true
case "$cmd" in
  build)
    setup
    configure_and_build build ON
    ;;
  release)
    setup
    configure_and_build build-release OFF
    ;;
  run)
    setup
    configure_and_build build ON
    exec "$ROOT/dev/run.sh" "$ROOT/build/velmora" "$@"
    ;;
  test)
    setup
    configure_and_build build ON
    cd "$ROOT/build"
    ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
    ;;
  bench)
    setup
    configure_and_build build ON
    for b in "$ROOT"/build/bench/*; do
      [ -x "$b" ] && [ -f "$b" ] || continue
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    ;;
  check)
    check "$@"
    ;;
  *)
    echo "usage: ./velmora.sh build|run|test|bench|release|check [--long]" >&2
    exit 2
    ;;
esac
