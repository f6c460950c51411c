#!/bin/sh
# criu-damage-restore.sh CRIU PYTHON PLAN LOG IMAGES CYCLE: criu-restore.sh with the
# images of IMAGES/CYCLE damaged first, by tools/damage/damage.py run with PYTHON (one that
# imports pycriu). It runs where criu-restore.sh runs, inside the guest's PID and IPC
# namespaces, where the images directory is seen as the dump left it.
#
# PLAN holds lines "GUEST DAMAGE" ("*" for any guest): the damage done is that of the
# first line for the guest the dump is of; "control" decodes and encodes its images
# unchanged, and "check" does each of the guest's damages to a copy of them and then the
# control (see damage.py).
# What the damage changed is appended to LOG as "GUEST CYCLE: ..." lines. A damage that
# cannot be done to this dump fails the restart, its reason on standard error beginning
# "damage not done: ", and nothing is restored.
set -eu
criu=$1 python=$2 plan=$3 log=$4 images=$5 cycle=$6
here=$(dirname "$0")
tool=$here/../../tools/damage/damage.py
dir=$images/$cycle

# The tool's own output goes to a file: the restart's standard output is the guest's.
out=$images/damage-$cycle.txt
fail() {
  echo "damage not done: $(tail -n 1 "$out")" >&2
  exit 1
}
"$python" "$tool" --guest "$dir" >"$out" 2>&1 || fail
guest=$(cat "$out")
damage=$(awk -v guest="$guest" '$1 == guest || $1 == "*" { print $2; exit }' "$plan")
if [ -z "$damage" ]; then
  echo "the plan $plan has no damage for $guest" >"$out"
  fail
fi
case $damage in
  control | check) "$python" "$tool" "--$damage" "$dir" >"$out" 2>&1 || fail ;;
  *) "$python" "$tool" "$damage" "$dir" >"$out" 2>&1 || fail ;;
esac
sed "s/^/$guest $cycle: /" "$out" >>"$log"
exec sh "$here/criu-restore.sh" "$criu" "$images" "$cycle"
