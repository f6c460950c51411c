#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs every built guest briefly, each in
# its own PID and IPC namespace, showing the start of its output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset build
dir=$PWD/build/release/suite
for guest in "$dir"/*; do
  [[ -x $guest && ! $guest == *.so ]] || continue
  work=$(mktemp -d)
  out=$( cd "$work" && LD_LIBRARY_PATH=$dir timeout -s KILL 3 \
         unshare --pid --ipc --fork --kill-child setsid "$guest" </dev/null 2>&1 | head -c 200 ) || true
  rm -rf "$work"
  printf '%-18s %s\n' "$(basename "$guest")" "$(printf '%s' "$out" | tr '\n\r' '  ' | cut -c1-100)"
done
