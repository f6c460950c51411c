#!/usr/bin/env bash
# Proof against damaged images: builds the release tree, provisions CRIU and CRIU's image
# library (scripts/provision-criu.sh, and with --pycriu), then runs every guest through
# criu by the driver's command templates (tests/adversaries/) with a step between the
# dump and the restore that damages the images of each dump in the one piece of state
# the guest exists for (tests/adversaries/criu-damage-restore.sh, tools/damage/damage.py):
#
#   control   every guest, each image decoded and encoded unchanged; judged against
#             tests/expected-verdicts/criu-templates.txt, so every guest must pass but
#             those known to fail under criu through the templates
#   round K   the K-th damage of every guest that has one, side by side (a damage whose
#             dumps must be taken in a state, --at, in a round of its own)
#
# each with one checkpoint, and writes docs/damage.md: a table of guests by damage with
# each verdict and reason, and whether the damage was caught (the guest failed with a
# reason matching the damage's regular expression, kept beside its definition in the
# guest's guests/NAME/damage.py). It prints each damage not yet caught.
#
# With --check it checks the tool instead, in one run: every guest's dump gets each of
# its guest's damages done to a copy of it, which must change exactly the fields the
# damage names, and then the control, after which the restore must be as expected.
#
# Usage: scripts/damage-table.sh [--check] [--page FILE] [DRIVER ARGS...]
#   --page FILE   write the page there instead of docs/damage.md
#   the rest goes to every `guest-driver run` (-j 4, --seed 42, ...)
# SUITE_DRIVER names a built guest-driver to run, with no build (its tree's helpers, and
# its tree's damage/ or damage-check/ for the runs' results); else the release tree is
# built first and its driver run.
# Exits 0 when the control was as expected for every guest and every damage was caught
# (with --check: when the control was as expected and every damage did what it names),
# 1 otherwise, 77 when criu or pycriu cannot be had here.
set -euo pipefail
started=$PWD
cd "$(dirname "$0")/.."

page=docs/damage.md
args=()
seeded=false
check=false
while (($# > 0)); do
  case $1 in
    --check) check=true ;;
    --page)
      page=$2
      shift 2
      continue
      ;;
    --page=*) page=${1#--page=} ;;
    --seed | --seed=*) seeded=true ;& # and passed on
    *) args+=("$1") ;;
  esac
  shift
done
# One seed for every run, printed with each, so that the page's command replays them.
$seeded || args+=(--seed "$(((RANDOM << 15) | RANDOM))")
command="scripts/damage-table.sh$(printf ' %q' "${args[@]}")"

if [[ -n ${SUITE_DRIVER:-} ]]; then
  driver=$SUITE_DRIVER
  [[ $driver == /* ]] || driver=$started/$driver
else
  cmake --workflow --preset build >/dev/null
  driver=$PWD/build/release/bin/guest-driver
fi
tree=$(cd "$(dirname "$driver")/.." && pwd)
if ! criu=$(scripts/provision-criu.sh); then
  echo "damage-table.sh: no criu can be had here (as provision-criu.sh says above)" >&2
  exit 77
fi
if ! python=$(scripts/provision-criu.sh --pycriu); then
  echo "damage-table.sh: no python with pycriu can be had here (as provision-criu.sh says above)" >&2
  exit 77
fi
reports=$tree/damage
$check && reports=$tree/damage-check
rm -rf "$reports"
mkdir -p "$reports"

cycles=1
templates=$PWD/tests/adversaries
q() { printf %q "$1"; }
# The request clients run with the stand-in of the checkpointer's interface, which keeps
# them inside their first request until the last cycle's restart releases them.
standin="case \$(printf %s {guest}) in *ckpt*) export LD_PRELOAD=$(q "$tree/helpers/interface-standin.so")"
standin+=" VELTO_STANDIN_FIRST_DELAY_MS=60000 VELTO_STANDIN_RELEASE_FILE={images}/released;; esac; "
launch="${standin}exec sh $(q "$templates/criu-launch.sh") {guest}"
# In an IPC namespace of its own, criu saves the guest's (System V objects and all) with
# every tree, not only with those attached to a segment: the message queue is in the
# images too.
checkpoint="unshare --ipc -- sh $(q "$templates/criu-dump.sh") $(q "$criu") {pid} {images} {cycle} {cgroup}"

if $check; then
  echo "* check" >"$reports/check.plan"
  runs=(check)
else
  mapfile -t runs < <("$python" tools/damage/table.py plan "$reports")
fi

status=0
# The driver's arguments with their seed moved on by $1, for a retry's other moments.
reseeded() {
  local moved=() next=false a
  for a in "${args[@]}"; do
    if $next; then
      a=$((a + $1)) next=false
    elif [[ $a == --seed ]]; then
      next=true
    elif [[ $a == --seed=* ]]; then
      a=--seed=$((${a#--seed=} + $1))
    fi
    moved+=("$a")
  done
  printf '%s\n' "${moved[@]}"
}
# Runs the plan $reports/$1.plan: every guest it names, with its damages; checkpointed
# at the moments of the seed moved on by $2 (0 for the seed given).
run_plan() {
  local run=$1 run_args
  mapfile -t run_args < <(reseeded "${2:-0}")
  local plan=$reports/$run.plan
  restart="sh $(q "$templates/criu-damage-restore.sh") $(q "$criu") $(q "$python") $(q "$plan")"
  restart+=" $(q "$reports/$run.log") {images} {cycle}"
  restart+="; status=\$?; if [ {cycle} -ge $cycles ]; then : > {images}/released; fi; exit \$status"
  if [[ $run == control || $run == check ]]; then
    guests=(--all --expect tests/expected-verdicts/criu-templates.txt)
  else
    # A damaged run fails as it is meant to: its directory is kept by no one.
    mapfile -t guests < <(awk '{ print $1 }' "$plan")
    guests+=(--no-keep)
  fi
  # A run of damages whose dumps are taken in a state has the driver's arguments for it.
  [[ -f $reports/$run.args ]] && mapfile -t -O "${#guests[@]}" guests <"$reports/$run.args"
  echo "== $run"
  rc=0
  "$driver" run --checkpointer command --cycles "$cycles" --json "$reports/$run.json" \
    --launch-command "$launch" --checkpoint-command "$checkpoint" --restart-command "$restart" \
    "${run_args[@]}" "${guests[@]}" || rc=$?
  case $rc in
    0 | 1) [[ $run == check ]] && status=$rc ;;
    77) echo "damage-table.sh: the driver cannot run criu here (it says why above)" >&2; exit 77 ;;
    *) echo "damage-table.sh: $run: the run exited with status $rc (see above)" >&2; status=1 ;;
  esac
  return 0
}
for run in "${runs[@]}"; do
  run_plan "$run"
done
# A damaged run whose dump came at a moment the damage cannot be done to proves nothing:
# run those damages again, at other moments (see retried in tools/damage/table.py).
if ! $check; then
  for ((k = 1; ; k++)); do
    mapfile -t again < <("$python" tools/damage/table.py retry "$reports" "$k")
    ((${#again[@]} == 0)) && break
    for run in "${again[@]}"; do
      run_plan "$run" "$k"
    done
  done
fi

if $check; then
  cat "$reports/check.log" 2>/dev/null || true
  ((status == 0)) && echo "damage-table.sh: every damage did what it names, and the control restored as expected"
  exit "$status"
fi

echo "== the table"
"$python" tools/damage/table.py page "$reports" "$page" "$command" || status=1
echo "damage-table.sh: wrote $page"
exit "$status"
