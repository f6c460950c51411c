#!/usr/bin/env bash
# Makes a working checkpointer (CRIU 4 or later) available and prints the command to run
# it. A criu >= 4 on PATH is used as it is. Otherwise, as root with debootstrap, a minimal
# root of the next Debian release holding criu is built once under the cache directory
# and criu is run through that root's own dynamic loader (this kernel needs criu 4; a
# chroot does not work for it). The mirror is the one apt is configured with.
# Prints the path of an executable that runs criu; exits 1 with a reason when none can be had.
set -euo pipefail

cache=${SUITE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/checkpoint-guests}
root=$cache/criu-root
wrapper=$cache/criu
release=${SUITE_CRIU_RELEASE:-trixie}

major_of() { "$1" --version 2>/dev/null | sed -n 's/^Version: *\([0-9]*\).*/\1/p' | head -1; }

if command -v criu >/dev/null; then
  major=$(major_of criu)
  if [[ -n $major && $major -ge 4 ]]; then command -v criu; exit 0; fi
fi
if [[ -x $wrapper && -n $(major_of "$wrapper") ]]; then echo "$wrapper"; exit 0; fi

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
if [[ -z $(major_of "$wrapper") ]]; then
  echo "provision-criu: the built criu does not run" >&2
  exit 1
fi
echo "$wrapper"
