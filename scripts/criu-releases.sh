#!/usr/bin/env bash
# Two criu releases side by side on this machine: provisions the criu of each Debian
# release (scripts/provision-criu.sh --release NAME: trixie's 4.1.1 and forky's 4.2.1 by
# default), runs every guest in every criu mode and at every state it reaches with each
# (scripts/criu-results.sh with SUITE_CRIU naming that release's criu, judged against
# tests/expected-verdicts/criu-MODE.txt; what a mode cannot do here is n/a, with the
# reason), all with one seed, and writes docs/criu-releases.md: how it was made, then
#
#   guest-driver compare OLD.json NEW.json --markdown ...
#
# of the two releases' merged results (what the newer one fixed, broke, and what still
# fails in both, and for what reason), with a chart of both releases' dump and restore
# times beside it (docs/criu-releases-times.svg, drawn by gnuplot).
#
# Usage: scripts/criu-releases.sh [--old NAME] [--new NAME] [--page FILE]
#                                 [--platform-workaround WAY] [DRIVER ARGS...]
#   --old NAME, --new NAME       the releases compared (default trixie and forky)
#   --page FILE                  write the page there instead of docs/criu-releases.md
#   --platform-workaround WAY    given to every run of both (auto, off, no-breakpoints):
#                                with off, a criu that hangs where hardware breakpoints
#                                never fire is not available there, with the reason
#   the rest goes to every `guest-driver run` (-j 4, --seed 42, ...)
# Exits as the comparison does (0: nothing broke, 1: something did) once the page is
# written; 2 for a bad command line, 1 when a release cannot be provisioned or a page
# cannot be made.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/criu-releases.sh [--old NAME] [--new NAME] [--page FILE] [--platform-workaround WAY] [DRIVER ARGS...]" >&2
  exit 2
}

old=trixie
new=forky
page=docs/criu-releases.md
workaround=
args=()
seed=
while (($# > 0)); do
  case $1 in
    --old | --new | --page | --platform-workaround)
      (($# > 1)) || usage
      case $1 in
        --old) old=$2 ;;
        --new) new=$2 ;;
        --page) page=$2 ;;
        --platform-workaround) workaround=$2 ;;
      esac
      shift 2
      continue
      ;;
    --old=*) old=${1#--old=} ;;
    --new=*) new=${1#--new=} ;;
    --page=*) page=${1#--page=} ;;
    --platform-workaround=*) workaround=${1#--platform-workaround=} ;;
    --seed)
      (($# > 1)) || usage
      seed=$2
      shift 2
      continue
      ;;
    --seed=*) seed=${1#--seed=} ;;
    *) args+=("$1") ;;
  esac
  shift
done
[[ $old != "$new" ]] || {
  echo "criu-releases.sh: --old and --new name the same release, $old" >&2
  usage
}
# One seed for both releases, so that each guest is checkpointed at the same moments.
[[ -n $seed ]] || seed=$(((RANDOM << 15) | RANDOM))
args+=(--seed "$seed")
[[ -z $workaround ]] || args+=(--platform-workaround "$workaround")

cmake --workflow --preset build >/dev/null
driver=build/release/bin/guest-driver
reports=$PWD/build/release/criu-releases
rm -rf "$reports"
mkdir -p "$reports"

# Each release's criu, provisioned first: a release that cannot be had stops the page.
declare -A criu_of version_of
for release in "$old" "$new"; do
  if ! criu_of[$release]=$(scripts/provision-criu.sh --release "$release"); then
    echo "criu-releases.sh: the criu of $release cannot be provisioned (as provision-criu.sh says above)" >&2
    exit 1
  fi
  version_of[$release]=$("${criu_of[$release]}" --version | sed -n 's/^Version: *//p')
done

for release in "$old" "$new"; do
  echo "== criu ${version_of[$release]} of $release (${criu_of[$release]})"
  # Verdicts other than the expected ones are the comparison's to show; only a release
  # whose results are missing stops the page.
  SUITE_CRIU=${criu_of[$release]} scripts/criu-results.sh --page "$reports/$release.md" \
    --json "$reports/$release.json" "${args[@]}" ||
    echo "criu-results.sh: some verdicts of $release's criu were not the expected ones (see above)"
  if [[ ! -s $reports/$release.json ]]; then
    echo "criu-releases.sh: the runs of $release's criu left no merged results" >&2
    exit 1
  fi
done

echo "== $old and $new compared"
# From the reports' directory: the page names the files without the checkout's path. The
# comparison is written under the page's own name, so that its chart of the times
# (NAME-times.svg beside NAME.md, drawn by gnuplot where it is installed) keeps the name
# the page links to when both are moved into place.
status=0
compared=$(basename "$page")
chart=${compared%.md}-times.svg
(cd "$reports" && "$OLDPWD/$driver" compare "$old.json" "$new.json" --markdown "$compared") || status=$?
if ((status > 1)) || [[ ! -s $reports/$compared ]]; then
  echo "criu-releases.sh: the comparison wrote no page" >&2
  exit 1
fi

quoted=$(printf ' %q' "${args[@]}")
{
  echo "# criu of Debian $old and $new side by side"
  echo
  echo "Made on $(date -u +%Y-%m-%d) by \`scripts/criu-releases.sh --old $old --new $new$quoted\`:" \
    "it provisioned the criu of each Debian release (\`scripts/provision-criu.sh --release NAME\`:" \
    "criu ${version_of[$old]} of $old and criu ${version_of[$new]} of $new), ran every guest in every" \
    "criu mode and at every state it reaches with each (\`scripts/criu-results.sh\` with \`SUITE_CRIU\`" \
    "naming that criu: two cycles per mode, one per state, judged against" \
    "\`tests/expected-verdicts/criu-MODE.txt\`), all with seed $seed, and compared the merged results of" \
    "the two (\`guest-driver compare $old.json $new.json --markdown FILE\`: $old's are old, $new's new)." \
    "A mode this machine cannot do is not available in either, with the reason; a verdict still failing" \
    "fails for the same reason where its words are the same, whatever numbers and quoted bytes they hold."
  echo
  cat "$reports/$compared"
} >"$page.partial"
mv "$page.partial" "$page"
if [[ -s $reports/$chart ]]; then mv "$reports/$chart" "$(dirname "$page")/$chart"; fi
echo "criu-releases.sh: wrote $page"
exit "$status"
