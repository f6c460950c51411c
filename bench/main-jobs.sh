#!/usr/bin/env bash
# main-jobs.sh [RUNS [AT-ONCE]]: runs the main job (every guest under criu, three cycles,
# judged against tests/expected-verdicts/criu-dump.txt) RUNS times (default 100), AT-ONCE
# of them side by side (default 2), on the built tree, and prints how many gave an
# unexpected verdict, with each unexpected line and the seed to replay its run. A figure
# of how often the suite's verdicts differ from the checkpointer's own: not a test.
#
# GUEST_DRIVER names the driver (default build/release/bin/guest-driver); each run's
# output is kept under a directory of its own, removed at the end unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
atOnce=${2:-2}
driver=${GUEST_DRIVER:-build/release/bin/guest-driver}
[[ -x $driver ]] || { echo "main-jobs: no driver at $driver (build first)" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/main-jobs.XXXXXX")
[[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$out"' EXIT

one() {
  local i=$1
  local status=0
  "$driver" run --all --checkpointer criu --cycles 3 --no-keep \
    --expect tests/expected-verdicts/criu-dump.txt >"$out/run-$i.txt" 2>&1 || status=$?
  echo "$status" >"$out/run-$i.status"
}

start=$SECONDS
for ((i = 1; i <= runs; i++)); do
  one "$i" &
  while (($(jobs -rp | wc -l) >= atOnce)); do wait -n || true; done
done
wait

unexpected=0
for ((i = 1; i <= runs; i++)); do
  status=$(cat "$out/run-$i.status")
  [[ $status == 0 ]] && continue
  unexpected=$((unexpected + 1))
  seed=$(grep -o 'replay with --seed [0-9]*' "$out/run-$i.txt" | head -1 || true)
  echo "run $i (exit $status, $seed):"
  grep -E '^unexpected verdict: ' "$out/run-$i.txt" | sed 's/^/  /' || tail -3 "$out/run-$i.txt" | sed 's/^/  /'
done
echo "$unexpected of $runs main jobs gave an unexpected verdict ($atOnce at a time, $((SECONDS - start)) s)"
