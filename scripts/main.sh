#!/usr/bin/env bash
# The main job: installs what is missing, builds the suite, provisions CRIU and runs every
# built guest under the driver through three checkpoint/restore cycles with criu, judged
# against the guests known to fail under it (tests/expected-verdicts/criu-dump.txt). It prints
# a verdict line per guest and a summary table. Each guest runs in its own PID and IPC
# namespace and session, in its own temporary directory, and nothing is left behind.
#
# Only where no criu can be had (scripts/provision-criu.sh finds or builds none, or the
# driver cannot use the one it gave: status 77) it says so in a line of its own and runs
# every guest natively instead (--checkpointer none, judged against none.txt, where every
# guest must pass).
#
# Extra arguments go to `guest-driver run` (for example --json report.json or -j 4). A
# --cycles or --expect of their own takes the place of the job's; a --checkpointer of
# their own makes it their run alone: the guests run under it with no default added.
# Exits 0 only when every verdict is the expected one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset build
driver=build/release/bin/guest-driver

own_checkpointer=false
own_expect=false
cycles=(--cycles 3)
for arg in "$@"; do
  case $arg in
    --checkpointer | --checkpointer=*) own_checkpointer=true ;;
    --expect | --expect=*) own_expect=true ;;
    --cycles | --cycles=*) cycles=() ;;
  esac
done
if $own_checkpointer; then
  exec "$driver" run --all "$@"
fi
# The expected verdicts for checkpointer $1, unless the arguments give their own.
expect() {
  $own_expect || printf '%s\n' --expect "tests/expected-verdicts/$1.txt"
}

if criu=$(scripts/provision-criu.sh); then
  status=0
  mapfile -t criu_expect < <(expect criu)
  "$driver" run --all --checkpointer criu "${cycles[@]}" "${criu_expect[@]}" "$@" || status=$?
  # 77: the driver found no criu it can use (it has said why); any other status is the run's.
  if ((status != 77)); then exit "$status"; fi
  why="the driver cannot use the criu there is, as it says above"
else
  why="scripts/provision-criu.sh found no criu and could not build one, as it says above"
fi
echo "main.sh: no checkpointer to judge: $why. Running every guest natively instead" \
  "(--checkpointer none): nothing is checkpointed."
mapfile -t none_expect < <(expect none)
exec "$driver" run --all --checkpointer none "${none_expect[@]}" "$@"
