#!/usr/bin/env bash
# The project's test command: installs what is missing, checks formatting,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test, runs each fuzz target for a short while, then cross-builds all targets
# for armhf and runs the tests there under qemu-arm that need no other built
# program (without binfmt, qemu-arm cannot start a second armhf program).
#
#   FUZZ_SECONDS   seconds per fuzz target (default 20)
#   SKIP_ARMHF=1   leave out the armhf stage (local iterations only)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
ARMHF_LABELS=${ARMHF_LABELS:-'^(base|gdr|modbus|mqtt|config|device|controller|datalogger)$'}

stage() { printf '\n==== %s (%ss)\n' "$1" "$SECONDS"; }

stage "setup"
bash scripts/setup.sh

stage "format"
bash scripts/check-format.sh

stage "build: sanitizers"
# Benchmarks are measured in Release builds; the armhf stage below still
# compiles them, so they cannot rot.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_SANITIZE=ON \
  -DKOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$JOBS"

stage "tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && ctest -j "$((JOBS * 2))" --output-on-failure --timeout 300 -LE bench)

stage "fuzz"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
fuzz_targets=()
while IFS='|' read -r name _ _; do
  [ -n "$name" ] && fuzz_targets+=("$name")
done < build/fuzz/fuzzers.txt
if [ "${#fuzz_targets[@]}" -gt 0 ]; then
  cmake --build build/fuzz -j "$JOBS" --target "${fuzz_targets[@]}"
  while IFS='|' read -r name bin corpus; do
    [ -z "$name" ] && continue
    work=$(mktemp -d)
    [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    (cd "$work" && "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$work" 2>&1 | tail -3)
    rm -rf "$work"
  done < build/fuzz/fuzzers.txt
else
  echo "no fuzz targets"
fi

if [ "${SKIP_ARMHF:-0}" != 1 ]; then
  stage "build: armhf"
  cmake -S . -B build/armhf -G Ninja --toolchain "$ROOT/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/armhf -j "$JOBS"
  stage "tests: armhf under qemu-arm ($ARMHF_LABELS)"
  (cd build/armhf && ctest -j "$JOBS" --output-on-failure --timeout 600 -L "$ARMHF_LABELS")
fi

stage "done"
