#!/usr/bin/env bash
# Sweeps criu dumps across the moment a one-shot alarm expires and prints, for each offset
# from the expiry, how often the alarm was lost: not delivered before the dump, held by
# no image, never delivered after the restore (docs/signal-storm-alarm.md). Each run is
# one of docs/repro/alarm-at-dump.sh, with the provisioned criu and CRIU's image library.
#
#   alarm-sweep.sh [--from MS] [--to MS] [--step MS] [--runs N] [--hold none|stop|freezer]
#                  [--restore-stopped] [--megabytes MB] [--jobs J] [--results FILE]
#                  [--keep DIR]
#
# Offsets run from --from to --to (default -80 to 20) in steps of --step (default 2); each
# offset --runs times (default 8), --jobs runs side by side (default 4). --results keeps
# every run's result line; --restore-stopped restores each dump stopped and continues it
# 5 ms later, as guest-driver does (alarm-at-dump.sh -S); --keep DIR keeps each lost run's
# directory (its images, criu's logs, the program's output) under DIR; --megabytes has the
# process fill that much memory first (alarm-at-dump.sh -m), which criu dumps in the window. Needs root. Prints one line per offset and then each lost run's
# times: when the alarm expired after criu's launch, and when criu's log (its own clock,
# from a few ms after the launch) says it seized the process, read its pending signals and
# asked for its interval timers.
set -euo pipefail

from=-80
to=20
step=2
runs=8
hold=none
restore=
megabytes=0
jobs=4
results=
keep=
while (($# > 0)); do
  case $1 in
    --from) from=$2; shift ;;
    --to) to=$2; shift ;;
    --step) step=$2; shift ;;
    --runs) runs=$2; shift ;;
    --hold) hold=$2; shift ;;
    --restore-stopped) restore=-S ;;
    --megabytes) megabytes=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --results) results=$2; shift ;;
    --keep) keep=$2; shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
  shift
done
for n in "$from" "$to" "$step"; do
  [[ $n =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "alarm-sweep: $n is no number of milliseconds" >&2; exit 2; }
done
[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ && $megabytes =~ ^[0-9]+$ ]] ||
  { echo "alarm-sweep: --runs, --jobs and --megabytes take counts" >&2; exit 2; }
case $hold in none | stop | freezer) ;; *) echo "alarm-sweep: --hold is none, stop or freezer" >&2; exit 2 ;; esac
((EUID == 0)) || { echo "alarm-sweep: criu needs root" >&2; exit 2; }

here=$(cd "$(dirname "$0")/.." && pwd)
CRIU=${CRIU:-$("$here/scripts/provision-criu.sh")}
PYCRIU_PYTHON=${PYCRIU_PYTHON:-$("$here/scripts/provision-criu.sh" --pycriu)}
export CRIU PYCRIU_PYTHON

work=$(mktemp -d /tmp/alarm-sweep.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The program built once, for every run to copy.
cc -O2 -Wall -o "$work/alarm-at-dump" "$here/docs/repro/alarm-at-dump.c"

offsets=$(awk -v f="$from" -v t="$to" -v s="$step" 'BEGIN { for (o = f; o <= t + 1e-9; o += s) printf "%g\n", o }')
# Offsets interleaved (each offset's runs spread over the whole sweep), so that a spell of
# load on the machine does not fall on one offset alone.
for ((i = 1; i <= runs; ++i)); do
  for o in $offsets; do echo "$o $i"; done
done >"$work/plan"
echo "criu $("$CRIU" --version | awk '/Version/ { print $2 }'), hold $hold${restore:+, restored stopped}, $megabytes MB filled, offsets $from to $to ms every $step," \
  "$runs runs each, $jobs side by side ($(wc -l <"$work/plan") runs)" >&2

one() {
  local offset=$1 i=$2 dir=$work/run.$1.$2
  mkdir -p "$dir" && cp "$work/alarm-at-dump" "$dir/"
  # A run that goes wrong says so in its own line; the sweep goes on.
  line=$("$here/docs/repro/alarm-at-dump.sh" -o "$offset" -H "$hold" $restore -m "$megabytes" -d "$dir" -k 2>/dev/null | grep '^result ' || true)
  [[ -n $line ]] || line="result offset=$offset hold=$hold outcome=failed dir=$dir"
  echo "$line"
  # Only a lost run's directory is worth keeping while the sweep runs.
  [[ $line == *outcome=LOST* || $line == *outcome=lost-restore* ]] || rm -rf "$dir"
}
export -f one
export work here hold restore megabytes
xargs -P "$jobs" -L 1 bash -c 'one "$@"' _ <"$work/plan" >"$work/results"
[[ -z $results ]] || cp "$work/results" "$results"
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  for dir in "$work"/run.*; do [[ -d $dir ]] && mv "$dir" "$keep/"; done
fi

"$PYCRIU_PYTHON" - "$work/results" "$keep" <<'EOF'
import os
import statistics
import sys

runs = []
for line in open(sys.argv[1]):
    fields = dict(word.split("=", 1) for word in line.split()[1:] if "=" in word)
    runs.append(fields)


def number(run, key):
    try:
        return float(run.get(key, "-"))
    except ValueError:
        return None


outcomes = ["fired-before", "carried", "LOST", "lost-restore", "twice", "failed"]
lost = ("LOST", "lost-restore")
by_offset = {}
for run in runs:
    by_offset.setdefault(float(run["offset"]), []).append(run["outcome"])
print(f"{'offset':>8} {'runs':>5} " + " ".join(f"{o:>12}" for o in outcomes))
for offset in sorted(by_offset):
    seen = by_offset[offset]
    print(f"{offset:>8g} {len(seen):>5} " + " ".join(f"{seen.count(o):>12}" for o in outcomes))
print(f"{sum(r['outcome'] in lost for r in runs)} of {len(runs)} runs lost the alarm")

# Where the expiry fell among criu's steps. criu's log counts from its own start, a few ms
# after its launch: that gap is taken from the runs whose images hold a remaining time
# (the timers were read that long before the expiry), as their median.
gaps = []
for run in runs:
    left = number(run, "itimer_us")
    expiry, asked = number(run, "expiry_after_launch_ms"), number(run, "itimers_log_ms")
    if left and expiry is not None and asked is not None:
        gaps.append(expiry - left / 1000 - asked)
if gaps:
    gap = statistics.median(gaps)
    steps = ["before criu seized it", "seized, signals not yet read", "signals read, timers not yet",
             "timers read"]
    table = {}
    for run in runs:
        expiry = number(run, "expiry_after_launch_ms")
        marks = [number(run, k) for k in ("seized_log_ms", "signals_log_ms", "itimers_log_ms")]
        if expiry is None or None in marks:
            continue
        at = expiry - gap
        step = steps[sum(at >= m for m in marks)]
        table.setdefault(step, []).append(run["outcome"])
    print(f"\nwhere the alarm expired, criu's log taken to start {gap:.1f} ms after its launch"
          f" (median of {len(gaps)} runs, {min(gaps):.1f} to {max(gaps):.1f}):")
    print(f"{'':32} {'runs':>5} " + " ".join(f"{o:>12}" for o in outcomes))
    for step in steps:
        seen = table.get(step, [])
        print(f"{step:32} {len(seen):>5} " + " ".join(f"{seen.count(o):>12}" for o in outcomes))
else:
    print("\n(no run's images held a remaining time: where the alarms expired among criu's steps"
          " cannot be placed)")
for run in runs:
    if run["outcome"] in lost:
        print(f"  lost at offset {run['offset']} ms: expired {run.get('expiry_after_launch_ms')} ms after"
              f" criu's launch; log: seized {run.get('seized_log_ms')}, signals read"
              f" {run.get('signals_log_ms')}, timers asked {run.get('itimers_log_ms')} ms;"
              f" pending at post-dump {run.get('pending_at_post_dump')}"
              + (f"; kept in {os.path.join(sys.argv[2], os.path.basename(run['dir']))}"
                 if sys.argv[2] and run.get("dir") else ""))
EOF
