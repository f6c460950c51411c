#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# CRIU runs the checkpoint-restart tests; where it cannot be had they are skipped.
scripts/provision-criu.sh >/dev/null || echo "test.sh: no usable criu, its tests will be skipped" >&2
# The builds take up to a gigabyte a compiler under the sanitizers: as many compilers at
# once as the memory free now holds, and one build on the machine at a time (another
# checkout's test run beside this one would otherwise run the machine out of memory).
lock="${XDG_CACHE_HOME:-$HOME/.cache}/checkpoint-guests/build.lock"
mkdir -p "$(dirname "$lock")"
(
  flock 9
  available=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  compilers=$(nproc)
  (( available < compilers )) && compilers=$available
  (( compilers < 1 )) && compilers=1
  export CMAKE_BUILD_PARALLEL_LEVEL=$compilers
  cmake --workflow --preset build
  # The same code with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan; the
  # guests are built as ever, see cmake/SuiteGuests.cmake), for the light tests below.
  cmake --workflow --preset asan
) 9>"$lock"
# The processors the tests may use, as the configure counted them for the heavy slots
# (those of this process's affinity mask: under `taskset -c 0,1`, 2).
processors=$(cat build/release/test-processors.txt)
# Most tests wait on sleeping guests, so several run per core; on a small machine fewer
# run at once, so that the guests that run flat out do not starve the others' deadlines.
jobs=$(( processors * 4 ))
(( jobs > 16 )) && jobs=16
(( jobs < 4 )) && jobs=4
# The tests that run whole suites of guests under checkpointers (each a driver with many
# guests of its own, some checkpointed flat out) run a few at a time, so that their
# guests' deadlines hold on a loaded machine: each holds a slot of the "heavy" resource,
# as many as build/release/test-resources.json gives (see tests/CMakeLists.txt). On a
# machine of 16 processors or more they run beside the rest, in slots of their own, the
# longest first; on a smaller one they come after the rest, whose flat-out guests would
# crowd them.
heavy='adversaries|criu|damage|soak|states'
heavyJobs=$(grep -o '"slots": [0-9]*' build/release/test-resources.json | grep -o '[0-9]*$')
status=0
if (( processors >= 16 )); then
  ctest --preset release -j "$(( jobs + heavyJobs ))" || status=$?
else
  ctest --preset release -j "$jobs" -LE "$heavy" || status=$?
  ctest --preset release -j "$heavyJobs" -L "$heavy" || status=$?
fi
# The light tests once more in the sanitized build: the harness, driver and tools they
# drive fail at the first memory fault, undefined behaviour or leak. The whole-suite runs
# are left out: they drive the same code over many more guests, and take long enough
# unsanitized.
ctest --preset asan -j "$jobs" -LE "$heavy" || status=$?
exit "$status"
