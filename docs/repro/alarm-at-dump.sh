#!/usr/bin/env bash
# One run of criu's lost alarm: a process arms a one-shot alarm of 1 s (alarm-at-dump.c),
# criu dumps it OFFSET ms from the moment the alarm expires, the dump is restored, and the
# run says whether the alarm came, before the dump or after the restore, and what the
# images hold of it (the remaining time of ITIMER_REAL, a SIGALRM pending).
#
#   alarm-at-dump.sh [-o OFFSET_MS] [-H none|stop|freezer] [-S] [-m MB] [-d DIR] [-k]
#
#   -o OFFSET_MS  when criu is started, from the alarm's expiry (default -40: criu 4.1.1
#                 reads the pending signals 35 to 45 ms after it is started here, and the
#                 timers 1.5 to 2 ms after that; elsewhere sweep for it, scripts/alarm-sweep.sh)
#   -H HOLD       how the process is held before the dump: none (criu seizes it as it runs,
#                 the default), stop (SIGSTOP at the moment, SIGCONT 5 ms later and criu at
#                 once, as guest-driver reads its ledger), freezer (a freezer cgroup of its
#                 own frozen at the moment, handed to criu with --freeze-cgroup)
#   -S            restore the process stopped (criu restore -S) and continue it 5 ms after
#                 criu returns, as guest-driver does once it has read its ledger. Not with
#                 -H stop: the hold's SIGCONT is saved pending (the process blocks it), and
#                 criu 4.1.1 and 4.2.1 fail such a restore of their own child here ("PID
#                 stopped by signal 5: Trace/breakpoint trap" after "Restore signal 18")
#   -m MB         the process fills MB megabytes of memory first (criu dumps its pages
#                 between the two reads, so that the window grows with them)
#   -d DIR        where the program, its output and the images go (default: a new
#                 temporary directory, removed at the end unless -k)
#   -k            keep DIR
#
# criu is $CRIU (default criu); the images are read with $PYCRIU_PYTHON (default python3),
# a python that imports pycriu, crit's own library. Needs root. The last line says what
# happened: "result offset=... hold=... outcome=OUTCOME ..." where OUTCOME is one of
#   fired-before   the alarm came before criu had the process (no test of the dump)
#   carried        the images hold the alarm (its remaining time or SIGALRM pending) and
#                  it came after the restore
#   LOST           the alarm had not come before the dump, the images hold neither its
#                  remaining time nor a pending SIGALRM, and it never came after the restore
#   lost-restore   the images hold the alarm, yet it never came after the restore
#   twice          it came before the dump and again after the restore, or twice after it
#   failed         criu failed (its log is kept)
# and the exit status is 1 for LOST and lost-restore, 2 for a failure of the run, else 0.
set -euo pipefail

offset=-40
hold=none
dir=
keep=0
stopped=0
megabytes=0
while getopts "o:H:Sm:d:k" opt; do
  case $opt in
    o) offset=$OPTARG ;;
    H) hold=$OPTARG ;;
    S) stopped=1 ;;
    m) megabytes=$OPTARG ;;
    d) dir=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
[[ $offset =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "alarm-at-dump: -o takes milliseconds, not $offset" >&2; exit 2; }
[[ $megabytes =~ ^[0-9]+$ ]] || { echo "alarm-at-dump: -m takes megabytes, not $megabytes" >&2; exit 2; }
case $hold in none | stop | freezer) ;; *) echo "alarm-at-dump: -H is none, stop or freezer" >&2; exit 2 ;; esac
criu=${CRIU:-criu}
python=${PYCRIU_PYTHON:-python3}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z $dir ]]; then
  dir=$(mktemp -d /tmp/alarm-at-dump.XXXXXX)
else
  mkdir -p "$dir"
fi
dir=$(cd "$dir" && pwd)
pid=
restored=
cgroup=
cleanup() {
  if [[ -n $pid ]]; then kill -9 "$pid" 2>/dev/null || true; fi
  if [[ -n $restored ]]; then kill -9 "$restored" 2>/dev/null || true; fi
  if [[ -n $cgroup && -d $cgroup ]]; then
    echo THAWED >"$cgroup/freezer.state" 2>/dev/null || true
    for _ in $(seq 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.02; done
  fi
  ((keep)) || rm -rf "$dir"
}
trap cleanup EXIT

program=$dir/alarm-at-dump
if [[ ! -x $program || $here/alarm-at-dump.c -nt $program ]]; then
  cc -O2 -Wall -o "$program.new" "$here/alarm-at-dump.c" && mv "$program.new" "$program"
fi
images=$dir/images
rm -rf "$images" && mkdir -p "$images"
out=$dir/out
: >"$out"

# The process, a session of its own writing to a file opened for appending (so that what
# it writes after the restore follows what it wrote before, whatever offset was saved).
setsid "$program" run 0 "$megabytes" </dev/null >>"$out" 2>&1 &
pid=$!
disown
if [[ $hold == freezer ]]; then
  cgroup=/sys/fs/cgroup/freezer/alarm-at-dump-$pid
  mkdir "$cgroup"
  echo "$pid" >"$cgroup/cgroup.procs"
fi
for _ in $(seq 1000); do grep -q '^armed ' "$out" && break; sleep 0.01; done
expiry=$(awk '$1 == "armed" { print $2; exit }' "$out")
[[ -n $expiry ]] || { echo "alarm-at-dump: the program did not arm its alarm" >&2; exit 2; }
at=$(awk -v e="$expiry" -v o="$offset" 'BEGIN { printf "%.0f", e + o * 1e6 }')

# At criu's post-dump stage the process is saved and still held by criu: what the kernel
# holds pending for it then (ShdPnd for the process, SigPnd for its thread) is what the
# images should hold.
cat >"$dir/post-dump.sh" <<SCRIPT
#!/bin/sh
[ "\$CRTOOLS_SCRIPT_ACTION" = post-dump ] || exit 0
awk '\$1 == "ShdPnd:" || \$1 == "SigPnd:" { sub(":", "", \$1); printf "%s%s=%s", sep, \$1, \$2; sep = "," }' \\
  /proc/$pid/status >"$dir/pending-at-post-dump"
SCRIPT
chmod +x "$dir/post-dump.sh"
dump=("$criu" dump -t "$pid" -D "$images" -o dump.log -v4 --action-script "$dir/post-dump.sh")
# shellcheck disable=SC2016 # the inner shells expand their own arguments
case $hold in
  none) "$program" at "$at" "${dump[@]}" 2>"$dir/launch" >"$dir/dump.out" || true ;;
  stop)
    # Stopped, the stop waited for, 5 ms held, continued, and criu started at once.
    "$program" at "$at" sh -c '
      kill -STOP "$1"; shift
      while ! grep -q "^State:.T" "/proc/$0/status"; do :; done
      sleep 0.005
      kill -CONT "$0"
      exec "$@"' "$pid" "$pid" "${dump[@]}" 2>"$dir/launch" >"$dir/dump.out" || true
    ;;
  freezer)
    "$program" at "$at" sh -c '
      echo FROZEN > "$0/freezer.state"
      while [ "$(cat "$0/freezer.state")" != FROZEN ]; do :; done
      exec "$@"' "$cgroup" "${dump[@]}" --freeze-cgroup "$cgroup" 2>"$dir/launch" >"$dir/dump.out" || true
    ;;
esac
launched=$(awk '$1 == "launch" { print $2 }' "$dir/launch")
fired_before=$(grep -c '^fired ' "$out" || true)

result() {
  echo "result offset=$offset hold=$hold megabytes=$megabytes restore=$( ((stopped)) && echo stopped || echo running) outcome=$1 fired_before=$fired_before fired_after=${fired_after:-0}" \
    "itimer_us=${itimer_us:--} sigalrm_pending=${pending:--} expiry_after_launch_ms=${expiry_ms:--}" \
    "fired_before_after_launch_ms=${fired_ms:--} seized_log_ms=${seized_ms:--} signals_log_ms=${signals_ms:--}" \
    "itimers_log_ms=${itimers_ms:--} pending_at_post_dump=$(cat "$dir/pending-at-post-dump" 2>/dev/null || echo -)" \
    "dir=$dir"
}
# When criu's log (its times are from criu's own start, a few ms after its launch) says it
# read the pending signals (before it puts its parasite in) and asked the parasite for the
# interval timers (parasite command 68, PARASITE_CMD_DUMP_ITIMERS in criu 4.1).
log_ms() { awk -v pat="$1" '$0 ~ pat { gsub(/[()]/, "", $1); printf "%.2f", $1 * 1000; exit }' "$images/dump.log" 2>/dev/null || true; }
seized_ms=$(log_ms "Seized task $pid,")
signals_ms=$(log_ms "Dump shared signals")
itimers_ms=$(log_ms "Sent msg to daemon 68 ")
expiry_ms=$(awk -v e="$expiry" -v l="${launched:-0}" 'BEGIN { printf "%.2f", (e - l) / 1e6 }')
fired_ms=$(awk -v l="${launched:-0}" '$1 == "fired" { printf "%.2f", ($2 - l) / 1e6; exit }' "$out")
if ! grep -q "Dumping finished successfully" "$images/dump.log" 2>/dev/null; then
  keep=1
  result failed
  exit 2
fi
pid_dumped=$pid
pid=

# What the images hold of the alarm: ITIMER_REAL's remaining time, and SIGALRM among the
# pending signals, shared (the process's) or private (its thread's).
read -r itimer_us pending < <("$python" - "$images/core-$pid_dumped.img" <<'EOF'
import base64
import sys
import pycriu.images
core = pycriu.images.load(open(sys.argv[1], "rb"))["entries"][0]
real = core["tc"]["timers"]["real"]
queued = (core["tc"].get("signals_s") or {}).get("signals", []) + \
    (core["thread_core"].get("signals_p") or {}).get("signals", [])
# Each queued signal is its siginfo (base64 in pycriu's dict), si_signo its first int.
signos = [int.from_bytes(base64.b64decode(s["siginfo"])[:4], "little") for s in queued]
print(real["vsec"] * 1000000 + real["vusec"], signos.count(14))
EOF
)

restore=("$criu" restore -D "$images" -d -o restore.log -v4)
((stopped)) && restore+=(-S)
"${restore[@]}" >"$dir/restore.out" 2>&1 || {
  keep=1
  result failed
  exit 2
}
restored=$pid_dumped
if ((stopped)); then
  sleep 0.005
  kill -CONT "$restored"
fi
# Its remaining time and 2 s more for the alarm to come after the restore, and once it
# has come, its remaining time and 0.2 s more for a second one (the images may hold both
# a remaining time and a pending SIGALRM).
fired() { grep -c '^fired ' "$out" || true; }
ticks=$(awk -v u="$itimer_us" 'BEGIN { printf "%.0f", u / 10000 }')
for _ in $(seq $((ticks + 200))); do
  (($(fired) > fired_before)) && break
  sleep 0.01
done
(($(fired) > fired_before)) && sleep "$(awk -v t="$ticks" 'BEGIN { print t / 100 + 0.2 }')"
fired_after=$(($(grep -c '^fired ' "$out" || true) - fired_before))
kill -9 "$restored" 2>/dev/null || true
restored=

held=$((itimer_us > 0 || pending > 0))
saved="the images hold ITIMER_REAL with $itimer_us us to go and $pending SIGALRM pending"
if ((fired_before + fired_after > 1)); then
  echo "the alarm came twice: $fired_before time(s) before the dump, $fired_after after the restore; $saved"
  result twice
elif ((fired_before == 1)); then
  echo "the alarm came before criu had the process: no test of the dump"
  result fired-before
elif ((fired_after == 1)); then
  echo "the alarm came after the restore: $saved"
  result carried
elif ((held)); then
  keep=1
  echo "the restore lost the alarm: $saved, yet it never came after the restore (kept: $dir)"
  result lost-restore
  exit 1
else
  keep=1
  echo "the dump lost the alarm: it had not come before the dump, $saved, and it never came after" \
    "the restore; at criu's post-dump stage the process held $(cat "$dir/pending-at-post-dump" 2>/dev/null)" \
    "(SIGALRM is 0x2000) (kept: $dir)"
  result LOST
  exit 1
fi
