#!/usr/bin/env bash
# Runs every test: set-up and release build (warnings are errors), style
# checks, unit tests, end-to-end tests, the same under ASan+UBSan, all unit
# tests and an end-to-end smoke under TSan, and a short run of each fuzz target
# in a clang build that also checks the lock annotations. Exits non-zero if
# anything failed; prints the time each stage took.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
PYTEST=(/usr/bin/python3 -m pytest -q -rs -p no:cacheprovider)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
# A sanitizer report gets an exit status of its own, never the updater's 1.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
export TSAN_OPTIONS=halt_on_error=1:exitcode=88:second_deadlock_stack=1
failed=()
timings=()
stage_name=""
stage_start=$SECONDS

stage_end() {
  [ -n "$stage_name" ] || return 0
  timings+=("$(printf '%5ds  %s' $((SECONDS - stage_start)) "$stage_name")")
  echo "---- ${timings[-1]}"
  stage_name=""
}
step() {
  stage_end
  stage_name=$*
  stage_start=$SECONDS
  echo
  echo "==== $*"
}
run() { local name=$1; shift; "$@" || failed+=("$name"); }
configure_and_build() { # name dir cmake-args...
  local name=$1 dir=$2; shift 2
  cmake -S . -B "$dir" -DWERROR=ON "$@" >/dev/null && cmake --build "$dir" -j "$JOBS" >"$dir/build.log" 2>&1 \
    || { failed+=("$name"); grep -E -B2 -A6 'error|warning' "$dir/build.log" | head -n 80; return 1; }
}

step "set-up and release build"
bash tools/setup.sh -DWERROR=ON || { echo "set-up failed"; exit 1; }

step "style: clang-format and clang-tidy"
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
run clang-format clang-format --dry-run --Werror "${sources[@]}"
mapfile -t tidy_sources < <(git ls-files 'Tessaline2/*.c' 'Tessaline2/*.cpp' 'app/*.cpp')
if ! run-clang-tidy -quiet -p build -j "$JOBS" "${tidy_sources[@]/#/$ROOT/}" >build/clang-tidy.log 2>&1; then
  failed+=(clang-tidy)
  grep -E -A4 'warning:|error:' build/clang-tidy.log | head -n 80
fi

step "unit tests (release)"
run unit ctest --test-dir build --output-on-failure -j "$JOBS"

step "end-to-end tests (release)"
run e2e env UPDATER_BIN="$ROOT/build/Updater" "${PYTEST[@]}" tests/e2e tests/sim

step "ASan+UBSan build and tests"
if configure_and_build asan-build build-asan -DSANITIZE=address -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug; then
  run unit-asan ctest --test-dir build-asan --output-on-failure -j "$JOBS"
  run e2e-asan env UPDATER_BIN="$ROOT/build-asan/Updater" "${PYTEST[@]}" tests/e2e
fi

step "TSan build and tests (unit tests, end-to-end smoke)"
if configure_and_build tsan-build build-tsan -DSANITIZE=thread -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug; then
  run unit-tsan ctest --test-dir build-tsan --output-on-failure -j "$JOBS"
  run e2e-tsan env UPDATER_BIN="$ROOT/build-tsan/Updater" "${PYTEST[@]}" -m smoke tests/e2e
fi

step "clang build (-Wthread-safety) and fuzz smoke (${FUZZ_SECONDS}s per target)"
if CC=clang CXX=clang++ configure_and_build fuzz-build build-fuzz -DFUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF; then
  for f in build-fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name%_fuzz}"
    work=$(mktemp -d)
    artifacts=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
    echo "-- $name"
    # A slow or greedy input is a failure too; its input lands in $artifacts.
    if ! "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" >"$work.log" 2>&1; then
      failed+=("$name")
      tail -n 40 "$work.log"
      echo "failing inputs kept in $artifacts:"
      ls -l "$artifacts"
    else
      tail -n 4 "$work.log"
      rm -rf "$artifacts"
    fi
    rm -f "$work.log"
    rm -rf "$work"
  done
fi
stage_end

echo
echo "time per stage:"
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"
