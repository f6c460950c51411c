#!/bin/sh
# criu-launch.sh PROGRAM ARGS...: the launch half. The guest gets a mount namespace of its
# own with a /proc of its PID namespace, as criu needs (see criu-dump.sh). Its standard
# input, where it is a file, is opened again in there: criu could not find the mount of
# a descriptor opened in the namespace outside.
exec unshare --mount --mount-proc -- sh -c '
  input=$(readlink /proc/self/fd/0)
  case $input in /*) exec 0<"$input" ;; esac
  exec "$@"' criu-launch "$@"
