#!/usr/bin/env bash
# Builds the guests and the benchmark, then prints the figures (docs/benchmarks.md).
#   bench/run.sh [--quick] [--rounds N] [--window SECONDS] [--only TEXT]
# BUILD_DIR chooses the build tree (default: build/release, the release preset's).
# Needs root, as the tests do: every program runs in its own namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target suite-bench >/dev/null
exec "$build/bench/suite-bench" "$@"
