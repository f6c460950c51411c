#!/bin/sh
# criu-launch.sh PROGRAM ARGS...: the launch half. The guest gets a mount namespace of its
# own with a /proc of its PID namespace, as criu needs (see criu-dump.sh); its standard
# input is opened again inside it, so that no descriptor refers to a mount of the
# namespace outside, which criu could not find in the guest's.
exec unshare --mount --mount-proc -- sh -c 'exec 0<"$(readlink /proc/self/fd/0)"; exec "$@"' criu-launch "$@"
