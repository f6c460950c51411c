#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# CRIU runs the checkpoint-restart tests; where it cannot be had they are skipped.
scripts/provision-criu.sh >/dev/null || echo "test.sh: no usable criu, its tests will be skipped" >&2
cmake --workflow --preset build
# Most tests wait on sleeping guests, so several run per core; on a small machine fewer
# run at once, so that the guests that run flat out do not starve the others' deadlines.
jobs=$(( $(nproc) * 4 ))
(( jobs > 16 )) && jobs=16
(( jobs < 4 )) && jobs=4
# The tests that run whole suites of guests under checkpointers (each a driver with many
# guests of its own, some checkpointed flat out) come after the rest, a few at a time (one
# per four processors, at most 4), so that their guests' deadlines hold on a loaded machine.
heavy='adversaries|criu|soak|states'
heavyJobs=$(( $(nproc) / 4 ))
(( heavyJobs > 4 )) && heavyJobs=4
(( heavyJobs < 1 )) && heavyJobs=1
status=0
ctest --preset release -j "$jobs" -LE "$heavy" || status=$?
ctest --preset release -j "$heavyJobs" -L "$heavy" || status=$?
exit "$status"
