#!/bin/sh
# criu-restore.sh CRIU IMAGES CYCLE: the restart half (see criu-dump.sh). It runs inside
# the guest's PID and IPC namespaces with the guest's own standard output and error (the
# very open file descriptions the guest was started with), which are handed to criu as
# they are for the pipes and the terminal the dumped tree wrote to. The restored tree
# gets the mount namespace this script makes, with a /proc of the guest's PID namespace,
# as criu-launch.sh gave the first one, and terminals of its own: a new devpts instance
# on /dev/pts, its ptmx bound over /dev/ptmx, where criu opens the tree's terminal pairs
# again under their indexes (no terminal elsewhere can hold one). With -d criu returns
# once the tree is restored; the tree's root is then a child of the namespace's init. It
# is left stopped, for the driver to read its state before any of it runs; the driver
# continues it.
set -eu
if [ "$1" != --inside ]; then
  exec unshare --mount --mount-proc -- sh "$0" --inside "$1" "$2/$3"
fi
criu=$2 dir=$3
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
mount --bind /dev/pts/ptmx /dev/ptmx
set --
for fd in 1 2; do
  # Read in a command substitution, whose own standard output is another pipe: the
  # shell's descriptors are the ones to name.
  name=$(readlink "/proc/$$/fd/$fd")
  case $name in
    pipe:*) set -- "$@" --inherit-fd "fd[$fd]:$name" ;;
  esac
done
# The terminal the dump saved as external (criu-dump.sh) is the guest's standard output.
if [ -f "$dir/terminal" ]; then set -- "$@" --inherit-fd "fd[1]:$(cat "$dir/terminal")"; fi
# The driver moves the restored tree into its freezer cgroup itself.
if ! "$criu" restore -d --leave-stopped --manage-cgroups=ignore -D "$dir" -o restore.log "$@"; then
  grep Error "$dir/restore.log" | grep -v RLIMIT_NOFILE >&2 || true
  exit 1
fi
