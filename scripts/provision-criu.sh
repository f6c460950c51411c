#!/usr/bin/env bash
# Makes a working checkpointer (CRIU 4 or later) available and prints the command to run
# it. A criu named by SUITE_CRIU is that criu or none: it is printed when it is criu 4 or
# later, else this exits 1 saying why, and nothing is looked for or built in its place.
# Otherwise a criu >= 4 on PATH is used as it is; failing that, as root with debootstrap,
# a minimal root of the next Debian release holding criu is built once under the cache
# directory and criu is run through that root's own dynamic loader (this kernel needs
# criu 4; a chroot does not work for it). The mirror is the one apt is configured with.
# Prints the path of an executable that runs criu; exits 1 with a reason when none can be had.
#
# With --release NAME it provisions the criu of that Debian release (trixie, forky...)
# whatever SUITE_CRIU and PATH hold, in a root of its own, CACHE/criu-root-NAME, run by
# CACHE/criu-NAME, so that the criu of several releases are cached at once; the default
# root (CACHE/criu-root, run by CACHE/criu) serves when its /etc/os-release names that
# release. A release the host's debootstrap has no script for is built with sid's, the
# script of every release in the making.
#
# With --pycriu it provisions CRIU's image library instead (Debian's python3-pycriu, which
# crit is built on, with python3-pyelftools, which tools/damage reads the guests' call
# frames with) and prints the path of a python that imports both: a python3 on PATH that
# has them (not with --release); else CACHE/pycriu-python (CACHE/pycriu-python-NAME for a
# release's root), which runs the root's own python through the root's loader. The root is
# the criu one (built with both packages from the start; one built without them gets them
# added once, as root).
set -euo pipefail

usage() {
  echo "usage: provision-criu.sh [--release NAME] [--pycriu]" >&2
  exit 2
}

want=criu
named_release=
while (($# > 0)); do
  case $1 in
    --pycriu) want=pycriu ;;
    --release)
      (($# > 1)) || usage
      named_release=$2
      shift
      ;;
    --release=*) named_release=${1#--release=} ;;
    *) usage ;;
  esac
  shift
done
# A release is a Debian code name: it becomes part of paths and debootstrap's arguments.
if [[ -n $named_release && ! $named_release =~ ^[a-z][a-z0-9-]*$ ]]; then
  echo "provision-criu: --release $named_release is no Debian release name (trixie, forky...)" >&2
  usage
fi

cache=${SUITE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/checkpoint-guests}
# The default root, and the release it is built from.
root=$cache/criu-root
wrapper=$cache/criu
pywrapper=$cache/pycriu-python
logs=
release=${SUITE_CRIU_RELEASE:-trixie}

# The version criu $1 says it is ("4.1.1"), or nothing when it does not run or is no criu;
# one that does not answer within 10 seconds is none.
version_of() {
  { timeout 10 "$1" --version 2>/dev/null || true; } | sed -n '/^Version:/{s/^Version: *//p;q}'
}
# Whether version $1 is 4 or later.
at_least_4() { [[ ${1%%.*} =~ ^[0-9]+$ ]] && ((${1%%.*} >= 4)); }
usable() { at_least_4 "$(version_of "$1")"; }
# The root's python packages, and whether python $1 imports them (within 20 seconds).
python_packages=(python3-pycriu python3-pyelftools)
has_pycriu() { timeout 20 "$1" -c 'import pycriu.images, elftools.elf.elffile' >/dev/null 2>&1; }

# The Debian mirror apt uses (deb822 sources first, then the one-line format); exits 1
# when there is none.
mirror_of_apt() {
  local mirror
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
  echo "$mirror"
}

# Builds the root with criu and the python packages, replacing any root there was, and
# writes the criu wrapper; exits 1 with a reason when that fails.
build_root() {
  local mirror
  mirror=$(mirror_of_apt)
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
  fi

  # A release still in the making has no script of its own yet: sid's builds it.
  local script=()
  if [[ ! -e /usr/share/debootstrap/scripts/$release ]]; then
    script=(/usr/share/debootstrap/scripts/sid)
    echo "provision-criu: debootstrap has no script for $release; using sid's" >&2
  fi

  rm -rf "$root.partial"
  mkdir -p "$cache"
  echo "provision-criu: building a $release root with criu from $mirror (once)" >&2
  local include log=$cache/debootstrap$logs.log
  include=criu,$(IFS=,; echo "${python_packages[*]}")
  if ! debootstrap --variant=minbase --include="$include" "$release" "$root.partial" "$mirror" "${script[@]}" \
    >"$log" 2>&1; then
    echo "provision-criu: debootstrap failed; see $log" >&2
    exit 1
  fi
  rm -rf "$root"
  mv "$root.partial" "$root"

  # The exec line names the root's criu as ROOT/usr/sbin/criu: the driver reads the
  # release a criu comes from in that root's /etc/os-release.
  cat >"$wrapper.partial" <<WRAP
#!/bin/sh
# criu of Debian $release from $root, run through that root's own loader and libraries.
exec "$root/lib64/ld-linux-x86-64.so.2" --library-path "$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu" "$root/usr/sbin/criu" "\$@"
WRAP
  chmod +x "$wrapper.partial"
  mv "$wrapper.partial" "$wrapper"
}

# Adds the python packages to a root built without them, with the root's own apt (in a
# chroot, which apt and dpkg work in), once: a lock keeps two provisionings from doing it
# at once, and the second finds them there.
add_python_packages_to_root() {
  exec 8>"$cache/pycriu$logs.lock"
  flock 8
  has_pycriu "$pywrapper" && return
  echo "provision-criu: adding ${python_packages[*]} to $root (once)" >&2
  local apt=(chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Check-Valid-Until=false)
  if ! { "${apt[@]}" update -qq && "${apt[@]}" install -y -qq --no-install-recommends "${python_packages[@]}" &&
    "${apt[@]}" clean; } >"$cache/pycriu-install$logs.log" 2>&1; then
    echo "provision-criu: installing ${python_packages[*]} in $root failed; see $cache/pycriu-install$logs.log" >&2
    exit 1
  fi
}

# Writes the wrapper that runs the root's python with the root's own standard library and
# packages, whatever python settings the caller's environment holds; it writes no
# bytecode next to the scripts it runs.
write_pywrapper() {
  cat >"$pywrapper.partial" <<WRAP
#!/bin/sh
# python with CRIU's image library (pycriu) from $root, run through that root's own loader and libraries.
exec env -u PYTHONPATH -u PYTHONSTARTUP PYTHONHOME="$root/usr" PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 "$root/lib64/ld-linux-x86-64.so.2" --library-path "$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu" "$root/usr/bin/python3" "\$@"
WRAP
  chmod +x "$pywrapper.partial"
  mv "$pywrapper.partial" "$pywrapper"
}

# The release a root is of, as its os-release names it ("trixie"); nothing for none.
codename_of() {
  cat "$1/usr/lib/os-release" "$1/etc/os-release" 2>/dev/null | sed -n 's/^VERSION_CODENAME=//p' | tr -d '"' | head -1
}

# A release asked for by name: the default root where it is of that release, else a root
# of the release's own.
if [[ -n $named_release ]]; then
  release=$named_release
  if [[ ! -x $root/usr/sbin/criu || $(codename_of "$root") != "$release" ]]; then
    root=$cache/criu-root-$release
    wrapper=$cache/criu-$release
    pywrapper=$cache/pycriu-python-$release
    logs=-$release
  fi
fi

# Builds the root unless another provisioning has meanwhile (a lock keeps two from
# building one root at once); `usable_now` says whether what is there serves.
build_root_once() {
  local usable_now=$1
  mkdir -p "$cache"
  exec 9>"$cache/build$logs.lock"
  flock 9
  "$usable_now" || build_root
}
criu_ready() { [[ -x $wrapper ]] && usable "$wrapper"; }
root_ready() { [[ -x $root/usr/sbin/criu ]]; }

if [[ $want == pycriu ]]; then
  if [[ -z $named_release ]] && command -v python3 >/dev/null && has_pycriu python3; then
    command -v python3
    exit 0
  fi
  if [[ -x $pywrapper ]] && has_pycriu "$pywrapper"; then echo "$pywrapper"; exit 0; fi
  if [[ $(id -u) -ne 0 ]]; then
    if [[ -n $named_release ]]; then
      echo "provision-criu: no python with pycriu and elftools of $named_release in $cache, and adding them needs root" >&2
    else
      echo "provision-criu: no python3 with pycriu and elftools on PATH, and adding them needs root" >&2
    fi
    exit 1
  fi
  root_ready || build_root_once root_ready
  write_pywrapper
  add_python_packages_to_root
  if ! has_pycriu "$pywrapper"; then
    echo "provision-criu: the root's python does not import pycriu and elftools" >&2
    exit 1
  fi
  echo "$pywrapper"
  exit 0
fi

if [[ -z $named_release && -n ${SUITE_CRIU:-} ]]; then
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

if [[ -z $named_release ]] && command -v criu >/dev/null && usable criu; then command -v criu; exit 0; fi
if criu_ready; then echo "$wrapper"; exit 0; fi

if [[ $(id -u) -ne 0 ]]; then
  if [[ -n $named_release ]]; then
    echo "provision-criu: no criu of $named_release in $cache, and building one needs root" >&2
  else
    echo "provision-criu: no criu >= 4 on PATH, and building one needs root" >&2
  fi
  exit 1
fi

build_root_once criu_ready
if ! criu_ready; then
  echo "provision-criu: the built criu does not run" >&2
  exit 1
fi
echo "$wrapper"
