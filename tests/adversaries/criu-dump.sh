#!/bin/sh
# criu-dump.sh CRIU PID IMAGES CYCLE [CGROUP]: the checkpoint half of CRIU driven through the
# driver's command templates (with criu-launch.sh and criu-restore.sh). It runs inside
# the guest's PID and IPC namespaces, where PID is the guest's main process. The tree
# below PID is dumped into IMAGES/CYCLE, which ends it; the namespace's init stays. The
# driver hands the tree over frozen in the freezer cgroup CGROUP: criu takes it from there
# (--freeze-cgroup) as it stands, without letting it run.
#
# criu reads /proc for pids of its own PID namespace, and must share the guest's mount
# namespace (else it would try to save that namespace too). So this script first mounts
# a /proc of the guest's PID namespace in a mount namespace of its own, only to find the
# guest's mount namespace (given a /proc of its own by criu-launch.sh), and then runs
# itself again in there.
set -eu
if [ "$1" != --inside ]; then
  mkdir -p "$3/$4"
  exec unshare --mount --mount-proc -- nsenter --target "$2" --mount -- sh "$0" --inside "$1" "$2" "$3/$4" "${5:-}"
fi
criu=$2 pid=$3 dir=$4 cgroup=$5

# The terminal the guest writes to belongs to the driver: it is saved as external, by the
# name criu gives it (tty[rdev:dev], in hex), which the restore hands back.
out=$(readlink "/proc/$pid/fd/1" || true)
set --
case $out in
  /dev/pts/*)
    set -- $(stat -L -c "%Hr %Lr %D" "/proc/$pid/fd/1")  # the device's major and minor, st_dev in hex
    key=$(printf "tty[%x:%s]" $(( (($1 & 0xfff) << 8) | ($2 & 0xff) | (($2 & ~0xff) << 12) )) "$3")
    echo "$key" > "$dir/terminal"
    set -- --external "$key"
    ;;
esac

# criu saves a System V shared-memory attachment only with the IPC namespace it lives in,
# and saves that namespace only when it runs in another one; the restored tree then gets
# an IPC namespace of its own, holding copies of the guest's objects.
ipc=
if cat /proc/[0-9]*/maps 2>/dev/null | grep -q " /SYSV"; then ipc="unshare --ipc --"; fi

if [ -n "$cgroup" ]; then set -- "$@" --freeze-cgroup "$cgroup"; fi

if ! $ipc "$criu" dump -t "$pid" -D "$dir" -o dump.log "$@"; then
  grep Error "$dir/dump.log" | grep -v RLIMIT_NOFILE >&2 || true
  exit 1
fi
