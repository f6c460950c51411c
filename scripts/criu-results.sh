#!/usr/bin/env bash
# The results page of every guest under criu in each of its modes: builds the release
# tree, provisions CRIU, runs
#
#   guest-driver run --all --checkpointer criu --mode MODE --cycles 2 \
#     --expect tests/expected-verdicts/criu-MODE.txt --json build/release/criu-results/MODE.json
#
# for every mode, one after the other (all with one seed), then every guest once at each
# state it reaches (--at all, one cycle), then every guest under each of criu's own faults
# that apply to its Debian builds (--fault CODE, two cycles, against
# tests/expected-verdicts/criu-fault-CODE.txt), and merges their results into one page,
# docs/criu-results.md: a matrix of guests by mode, state and fault, with a chart of the dump and
# restore times (docs/criu-results-times.svg, drawn by gnuplot) and each cycle's times and
# pages below it. A mode this machine cannot do, or a fault it cannot take (the driver
# exits 77 and says why), is a column of n/a with the reason.
#
# Usage: scripts/criu-results.sh [--page FILE] [--json FILE] [DRIVER ARGS...]
#   --page FILE   write the page there instead of docs/criu-results.md
#   --json FILE   write the merged results there too (for guest-driver compare)
#   the rest goes to every `guest-driver run` (-j 4, --seed 42, ...)
# Exits 0 when every mode and fault that runs here gave the expected verdicts and the page was
# written, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

page=docs/criu-results.md
merged_json=()
args=()
seeded=false
while (($# > 0)); do
  case $1 in
    --page)
      page=$2
      shift 2
      continue
      ;;
    --page=*) page=${1#--page=} ;;
    --json)
      merged_json=(--json "$2")
      shift 2
      continue
      ;;
    --json=*) merged_json=(--json "${1#--json=}") ;;
    --seed | --seed=*) seeded=true ;& # and passed on
    *) args+=("$1") ;;
  esac
  shift
done
# One seed for every mode, printed with each run, so that the page's commands replay it.
$seeded || args+=(--seed "$(((RANDOM << 15) | RANDOM))")

cmake --workflow --preset build >/dev/null
scripts/provision-criu.sh >/dev/null || echo "criu-results.sh: no criu could be provisioned: every mode will be n/a" >&2
driver=build/release/bin/guest-driver
reports=build/release/criu-results
rm -rf "$reports"
mkdir -p "$reports"

status=0
inputs=()
# One run of every guest through criu, named WHAT in its messages, its results in JSON
# (kept for the merge); the rest are its options. A run this machine cannot make (status
# 77, the driver says why) is a column of n/a; another failure fails the script.
judged_run() {
  local what=$1 json=$2 rc=0
  shift 2
  echo "== criu $what"
  "$driver" run --all --checkpointer criu "$@" --json "$json" "${args[@]}" || rc=$?
  case $rc in
    0) ;;
    77) echo "criu-results.sh: $what cannot be run here (the driver says why above)" ;;
    *)
      echo "criu-results.sh: $what: the run exited with status $rc (see above)" >&2
      status=1
      ;;
  esac
  if [[ -s $json ]]; then inputs+=("$json"); else status=1; fi
}

for mode in dump pre-dump snapshot leave-running page-server lazy-pages; do
  judged_run "mode $mode" "$reports/$mode.json" --mode "$mode" --cycles 2 \
    --expect "tests/expected-verdicts/criu-$mode.txt"
done

# Every guest once in each state it reaches, in the plain dump mode: one cycle, as a
# handler or a fork that comes only at the start is there once.
judged_run "at every state" "$reports/states.json" --at all --cycles 1 \
  --expect "tests/expected-verdicts/criu-at-{state}.txt"

# Every guest under each of criu's faults that apply to its Debian builds (the codes of
# tools/driver/criu_faults.cpp but 132 and 138, which the driver refuses as not applying):
# a dump's fault must leave the guests running, a restore's fail every restore naming it,
# and the others pass as a plain dump does.
for fault in 1 2 3 4 5 6 7 8 127 128 129 130 131 133 134 135 136 137; do
  judged_run "fault $fault" "$reports/fault-$fault.json" --fault "$fault" --cycles 2 \
    --expect "tests/expected-verdicts/criu-fault-$fault.txt"
done

# The merge's own status says whether a guest failed, which the runs have judged already
# against their files; only a merge that writes no page is a failure here. The page is
# made under its own name, so that its chart of the times (NAME-times.svg beside NAME.md,
# drawn by gnuplot where it is installed) keeps the name the page links to; both are then
# moved into place.
new=$reports/$(basename "$page")
chart=${new%.md}-times.svg
"$driver" merge "${inputs[@]}" --results-page "$new" "${merged_json[@]}" >"$reports/merge.txt" || true
if [[ -s $new ]]; then
  mv "$new" "$page"
  if [[ -s $chart ]]; then mv "$chart" "$(dirname "$page")/$(basename "$chart")"; fi
  echo "criu-results.sh: wrote $page"
else
  cat "$reports/merge.txt" >&2
  echo "criu-results.sh: the merge wrote no page" >&2
  status=1
fi
exit "$status"
