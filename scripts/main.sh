#!/usr/bin/env bash
# The main job: installs what is missing, builds the suite, and runs every built guest
# under the driver with the default checkpointer (none: natively), judging each one's
# steady progress. Each guest runs in its own PID and IPC namespace and session, in its
# own temporary directory, and nothing is left behind. Extra arguments go to
# `guest-driver run` (for example --json report.json or -j 4). Exits 0 only when every
# guest passed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset build
# Natively no guest is known to fail: the run is judged against none.txt, which lists no
# failure, so every guest must pass. Arguments that choose a checkpointer or a file of
# expected verdicts of their own take its place.
expect=(--expect tests/expected-verdicts/none.txt)
for arg in "$@"; do
  case $arg in
    --expect | --expect=* | --checkpointer | --checkpointer=*) expect=() ;;
  esac
done
exec build/release/bin/guest-driver run --all -j 8 "${expect[@]}" "$@"
