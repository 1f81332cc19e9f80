#!/usr/bin/env bash
# The project's test command: installs what is missing, checks formatting,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test, runs each fuzz target for a short while, cross-builds everything for
# armhf (at the lowest priority beside the tests and fuzz targets) and runs
# its tests under qemu-arm (the test support starts the programs that a test
# runs through qemu-arm too), the whole-device cases only when asked for.
# Every build treats warnings as errors.
#
# Each stage line gives the seconds since the start and the CPU seconds used
# so far (by finished child processes).
#
#   FUZZ_SECONDS   seconds per fuzz target (default 20)
#   SKIP_ARMHF=1   leave out the armhf stage (local iterations only)
#   ARMHF_SYSTEM=1 run the whole-device cases under qemu-arm too (about 3
#                  more minutes on 2 processors, which would take the command
#                  past its 25 minutes there)
#   JOBS           parallel jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

mkdir -p build
stage() {
  # "times" must run in this shell (a subshell has no children of its own).
  times >build/.times
  local cpu
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } }
             END { printf "%d", s }' build/.times)
  printf '\n==== %s (%ss, %s CPU-s)\n' "$1" "$SECONDS" "$cpu"
}

stage "setup"
bash scripts/setup.sh

stage "format"
bash scripts/check-format.sh

stage "build: sanitizers"
# Benchmarks are measured in Release builds; the armhf stage below still
# compiles them, so they cannot rot. Both builds are unity builds (each
# target's sources compiled as one): about 30 % less compile time; the
# developer builds, one source at a time, keep every source self-contained.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_SANITIZE=ON \
  -DKOR_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DKOR_WERROR=ON >/dev/null
cmake --build build/asan -j "$JOBS"

# The armhf build runs at the lowest priority beside the tests, which mostly
# wait on their peers, and the fuzz targets; it is awaited after them.
armhf_pid=""
# (errexit holds inside the trap too: every command there must succeed.)
trap 'if [ -n "$armhf_pid" ]; then pkill -P "$armhf_pid" 2>/dev/null || true
        kill "$armhf_pid" 2>/dev/null || true; fi' EXIT
if [ "${SKIP_ARMHF:-0}" != 1 ]; then
  cmake -S . -B build/armhf -G Ninja --toolchain "$ROOT/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DKOR_WERROR=ON >/dev/null
  nice -n 19 cmake --build build/armhf -j "$JOBS" >build/armhf.log 2>&1 &
  armhf_pid=$!
fi

stage "tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && ctest -j "$((JOBS * 2))" --output-on-failure --timeout 300 -LE 'bench|system')

# The whole device, with fewer of its own kind beside it: each case runs
# three programs and four peers on real time. Nothing is run again: a case
# starts its harness once more only when it failed to come up.
stage "tests: whole device"
(cd build/asan && ctest -j "$JOBS" --output-on-failure --timeout 300 -L system)

stage "fuzz"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKOR_WERROR=ON >/dev/null
fuzz_targets=()
while IFS='|' read -r name _ _; do
  [ -n "$name" ] && fuzz_targets+=("$name")
done < build/fuzz/fuzzers.txt
# One fuzz target per processor at a time; a finding stops the run with the
# end of its report, and its input stays in build/fuzz/findings.
fuzz_one() {
  local name=$1 bin=$2 corpus=$3 work
  work=$(mktemp -d)
  [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  if (cd "$work" && "$bin" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
      -artifact_prefix="$ROOT/build/fuzz/findings/$name-" "$work" >"$work.log" 2>&1); then
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    tail -3 "$work.log"
    rm -rf "$work" "$work.log"
  else
    echo "fuzz: $name FAILED"
    tail -40 "$work.log"
    rm -rf "$work" "$work.log"
    return 1
  fi
}
if [ "${#fuzz_targets[@]}" -gt 0 ]; then
  cmake --build build/fuzz -j "$JOBS" --target "${fuzz_targets[@]}"
  rm -rf build/fuzz/findings && mkdir -p build/fuzz/findings
  pids=()
  failed=0
  while IFS='|' read -r name bin corpus; do
    [ -z "$name" ] && continue
    if [ "${#pids[@]}" -ge "$JOBS" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
    fuzz_one "$name" "$bin" "$corpus" &
    pids+=("$!")
  done < build/fuzz/fuzzers.txt
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ]
else
  echo "no fuzz targets"
fi

if [ -n "$armhf_pid" ]; then
  stage "build: armhf"
  armhf_status=0
  wait "$armhf_pid" || armhf_status=$?
  armhf_pid=""
  if [ "$armhf_status" != 0 ]; then
    grep -E -B2 -A12 'error|FAILED' build/armhf.log | head -200
    exit 1
  fi
  tail -1 build/armhf.log
  # Every test, the programs they start under qemu-arm too; the build sets
  # their timeouts and bounds on real time ten times those of the host.
  stage "tests: armhf under qemu-arm"
  (cd build/armhf && ctest -j "$((JOBS * 2))" --output-on-failure -LE system)
  # Two tests per processor: the whole-device cases mostly wait on real time
  # (on 2 processors 150 s, against 250 s one per processor).
  if [ "${ARMHF_SYSTEM:-0}" = 1 ]; then
    stage "tests: armhf whole device under qemu-arm"
    (cd build/armhf && ctest -j "$((JOBS * 2))" --output-on-failure -L system)
  fi
fi

stage "done"
