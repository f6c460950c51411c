#!/usr/bin/env bash
# The main job: installs what is missing, builds the suite, provisions CRIU and runs every
# built guest under the driver through three checkpoint/restore cycles with criu, judged
# against the guests known to fail in the mode it runs: tests/expected-verdicts/criu-dump.txt
# by default, criu-M.txt with --mode M, criu-at-STATE.txt with --at STATE (with --at all,
# each state's own file; one cycle, as those are known for). A file the job would name that
# is missing stops it before the run (status 2). It prints a verdict line per guest and a
# summary table. Each guest runs in its own PID and IPC namespace and session, in its own
# temporary directory, and nothing is left behind.
#
# SUITE_CRIU names the criu to use; one that cannot be used (scripts/provision-criu.sh
# refuses it, or the driver cannot use it: status 77) stops the job with status 77, and
# nothing runs in its place. Only where no criu was named and none can be had (the
# provisioning finds or builds none, or the driver cannot use the one it gave) the job says
# so in a line of its own and runs every guest natively instead (--checkpointer none,
# judged against none.txt, where every guest must pass); a run of a --mode or --at of the
# user's stops with status 77 there too, as it has no native counterpart.
#
# Extra arguments go to `guest-driver run` (for example --json report.json or -j 4). A
# --cycles or --expect of their own takes the place of the job's; a --checkpointer of
# their own makes it their run alone: the guests run under it with no default added.
# Exits 0 only when every verdict is the expected one.
#
# SUITE_DRIVER=PATH runs that guest-driver, already built, and installs and builds nothing:
# the tests run the job so, on the tree they test, without reconfiguring it.
set -euo pipefail
[[ -z ${SUITE_DRIVER:-} || $SUITE_DRIVER == /* ]] || SUITE_DRIVER=$PWD/$SUITE_DRIVER
cd "$(dirname "$0")/.."
if [[ -n ${SUITE_DRIVER:-} ]]; then
  driver=$SUITE_DRIVER
else
  scripts/setup.sh
  cmake --workflow --preset build
  driver=build/release/bin/guest-driver
fi
verdicts=tests/expected-verdicts

own_checkpointer=false
own_expect=false
cycles=(--cycles 3)
mode=dump
state=any
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  next=${args[i + 1]:-}
  case ${args[i]} in
    --checkpointer | --checkpointer=*) own_checkpointer=true ;;
    --expect | --expect=*) own_expect=true ;;
    --cycles | --cycles=*) cycles=() ;;
    --mode) mode=${next:-$mode} ;;
    --mode=*) mode=${args[i]#--mode=} ;;
    --at) state=${next:-$state} ;;
    --at=*) state=${args[i]#--at=} ;;
  esac
done
if $own_checkpointer; then
  exec "$driver" run --all "$@"
fi

# The expected verdicts of criu's run (a name in $verdicts): those of its mode, or of the
# state it is aimed at, in the mode's name where it is not dump; {state} stands for each.
criu_verdicts=criu-$mode
if [[ $state != any ]]; then
  # One cycle, as those files are known for: a handler or fork that a guest comes to only
  # once, at its start, can hold no later cycle.
  ((${#cycles[@]} == 0)) || cycles=(--cycles 1)
  at=$state
  [[ $state == all ]] && at='{state}'
  criu_verdicts=criu-at-$at
  [[ $mode == dump ]] || criu_verdicts=criu-$mode-at-$at
fi

# The states the built guests reach, one a line, as the driver lists them.
reached_states() {
  "$driver" list --json |
    awk '/"states": \[/ { inside = !/\]/; next } inside && /\]/ { inside = 0 } inside' |
    tr -d ' ",' | sort -u
}
# Stops the job (status 2) unless the expected verdicts `$1` (a name in $verdicts, where
# {state} stands for each state a guest reaches) are there to be read.
require_verdicts() {
  local files=("$verdicts/$1.txt") states
  if [[ $1 == *'{state}'* ]]; then
    states=$(reached_states)
    files=()
    for s in $states; do files+=("$verdicts/${1//'{state}'/$s}.txt"); done
  fi
  for file in "${files[@]}"; do
    if [[ ! -r $file ]]; then
      echo "main.sh: no expected verdicts for this run: $file does not exist (give --expect FILE)" >&2
      exit 2
    fi
  done
}
# The job's --expect for the verdicts `$1`, one word a line, unless the arguments give their own.
expect() {
  $own_expect || printf '%s\n' --expect "$verdicts/$1.txt"
}

$own_expect || require_verdicts "$criu_verdicts"
named=${SUITE_CRIU:-}
if criu=$(scripts/provision-criu.sh); then
  status=0
  mapfile -t criu_expect < <(expect "$criu_verdicts")
  SUITE_CRIU=$criu "$driver" run --all --checkpointer criu "${cycles[@]}" "${criu_expect[@]}" "$@" ||
    status=$?
  # 77: the driver cannot use this criu here (it has said why); any other status is the run's.
  if ((status != 77)); then exit "$status"; fi
  refused="the driver cannot run this with $criu here (as it says above)"
else
  refused="scripts/provision-criu.sh found no criu and could not build one (as it says above)"
  [[ -n $named ]] && refused="scripts/provision-criu.sh refuses it (as it says above)"
fi
if [[ -n $named ]]; then
  echo "main.sh: SUITE_CRIU=$named is the criu to judge, and $refused; nothing runs in its place." >&2
  exit 77
fi
if [[ $mode != dump || $state != any ]]; then
  echo "main.sh: $refused; a run of criu's --mode or --at has no native counterpart, so" \
    "nothing runs." >&2
  exit 77
fi
echo "main.sh: no checkpointer to judge: $refused. Running every guest natively instead" \
  "(--checkpointer none): nothing is checkpointed."
$own_expect || require_verdicts none
mapfile -t none_expect < <(expect none)
exec "$driver" run --all --checkpointer none "${none_expect[@]}" "$@"
