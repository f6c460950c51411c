#!/usr/bin/env bash
# Makes a working checkpointer (CRIU 4 or later) available and prints the command to run
# it. A criu named by SUITE_CRIU is that criu or none: it is printed when it is criu 4 or
# later, else this exits 1 saying why, and nothing is looked for or built in its place.
# Otherwise a criu >= 4 on PATH is used as it is; failing that, as root with debootstrap,
# a minimal root of the next Debian release holding criu is built once under the cache
# directory and criu is run through that root's own dynamic loader (this kernel needs
# criu 4; a chroot does not work for it). The mirror is the one apt is configured with.
# Prints the path of an executable that runs criu; exits 1 with a reason when none can be had.
set -euo pipefail

cache=${SUITE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/checkpoint-guests}
root=$cache/criu-root
wrapper=$cache/criu
release=${SUITE_CRIU_RELEASE:-trixie}

# The version criu $1 says it is ("4.1.1"), or nothing when it does not run or is no criu;
# one that does not answer within 10 seconds is none.
version_of() {
  { timeout 10 "$1" --version 2>/dev/null || true; } | sed -n '/^Version:/{s/^Version: *//p;q}'
}
# Whether version $1 is 4 or later.
at_least_4() { [[ ${1%%.*} =~ ^[0-9]+$ ]] && ((${1%%.*} >= 4)); }
usable() { at_least_4 "$(version_of "$1")"; }

if [[ -n ${SUITE_CRIU:-} ]]; then
  version=$(version_of "$SUITE_CRIU")
  if at_least_4 "$version"; then echo "$SUITE_CRIU"; exit 0; fi
  if ! command -v -- "$SUITE_CRIU" >/dev/null; then
    why="no program of that name can be run"
  elif [[ -z $version ]]; then
    why="'$SUITE_CRIU --version' printed no criu version (within 10 seconds)"
  else
    why="it is criu $version, not 4 or later"
  fi
  echo "provision-criu: SUITE_CRIU=$SUITE_CRIU cannot be used: $why; no other criu is looked for" >&2
  exit 1
fi

if command -v criu >/dev/null && usable criu; then command -v criu; exit 0; fi
if [[ -x $wrapper ]] && usable "$wrapper"; then echo "$wrapper"; exit 0; fi

if [[ $(id -u) -ne 0 ]]; then
  echo "provision-criu: no criu >= 4 on PATH, and building one needs root" >&2
  exit 1
fi

# The Debian mirror apt uses (deb822 sources first, then the one-line format).
mirror=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
          awk '/^URIs:/ {print $2}' | grep -v -e security -e '^$' | head -1 )
if [[ -z $mirror ]]; then
  mirror=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
            awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' )
fi
if [[ -z $mirror ]]; then
  echo "provision-criu: no Debian mirror found in apt's sources" >&2
  exit 1
fi

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
fi

rm -rf "$root.partial"
mkdir -p "$cache"
echo "provision-criu: building a $release root with criu from $mirror (once)" >&2
if ! debootstrap --variant=minbase --include=criu "$release" "$root.partial" "$mirror" >"$cache/debootstrap.log" 2>&1; then
  echo "provision-criu: debootstrap failed; see $cache/debootstrap.log" >&2
  exit 1
fi
rm -rf "$root"
mv "$root.partial" "$root"

cat >"$wrapper.partial" <<WRAP
#!/bin/sh
# criu from $root, run through that root's own loader and libraries.
exec "$root/lib64/ld-linux-x86-64.so.2" --library-path "$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu" "$root/usr/sbin/criu" "\$@"
WRAP
chmod +x "$wrapper.partial"
mv "$wrapper.partial" "$wrapper"
if ! usable "$wrapper"; then
  echo "provision-criu: the built criu does not run" >&2
  exit 1
fi
echo "$wrapper"
