"""damage.py: damages a guest's criu dump in the one piece of state the guest exists for,
so that a verdict can be shown to catch a checkpointer that loses it.

  damage.py DAMAGE-OR-GUEST IMAGES-DIR   apply one damage (a guest's name: its first)
  damage.py --control IMAGES-DIR         decode and encode every image unchanged
  damage.py --check IMAGES-DIR           do each damage of the dump's guest to a copy of
                                         the images, checking the fields it changes, then
                                         the control to the images themselves
  damage.py --guest IMAGES-DIR           print the guest the dump is of
  damage.py --list                       the damages, one a line: name, guest, the regular
                                         expression the damaged run's reason must match,
                                         and what it changes, tab-separated; then a line
                                         "-", guest, "-", why, for each guest that cannot
                                         be damaged

A damage decodes the images with CRIU's image library (pycriu, as crit does), changes
them, checks that what they then decode to differs from the dump exactly in the fields
the damage names, and only then writes them back. It prints what it changed; it exits 1,
with the reason on standard error and the images untouched, when the damage cannot be
done to this dump (a queue that holds nothing at this moment, a dump of another guest).
The control checks that every image encodes back to its own bytes before writing it.
The check exits 1 when a damage changes other fields than it names (or fails in any way
but being impossible at the moment of this dump, which it only reports).
Run it with a python that imports pycriu (scripts/provision-criu.sh --pycriu prints one).
"""

import os
import shutil
import sys
import tempfile

import damages
import images
from images import DamageError


class FieldsError(Exception):
    """A damage changed other fields than it names: a fault of the damage itself."""


def apply(name, directory):
    chosen = damages.find(name)
    dump = images.Images(directory)
    guest = damages.guest_of(dump)
    if guest != chosen.guest:
        raise DamageError(f"{chosen.name} damages {chosen.guest}, and this dump is of {guest}")
    before = images.contents_of(directory)
    summary, fields = chosen.apply(dump)
    check_fields(before, dump, fields)
    dump.save()
    print(f"{chosen.name}: {summary}")
    print(f"  fields: {', '.join(fields)}")


def check_fields(before, dump, fields):
    """Fails unless the damaged images differ from the dump in every named field and in
    nothing outside them."""
    after = dump.contents()
    found = images.differences(before, after)
    stray = [d for d in found if not any(images.covered(d, f) for f in fields)]
    untouched = [f for f in fields if not any(images.covered(d, f) for d in found)]
    if stray or untouched:
        raise FieldsError("the damage did not change exactly the fields it names: "
                          + "; ".join([f"changed {d}" for d in stray] + [f"left {f}" for f in untouched]))


def control(directory):
    dump = images.Images(directory)
    count = 0
    for name in dump.names():
        with open(dump.path(name), "rb") as f:
            data = f.read()
        image = images.decode(name, data)
        if image is None:
            continue
        if images.encode(image) != data:
            raise DamageError(f"{name} does not encode back to its own bytes")
        images.write_file(dump.path(name), images.encode(image))
        count += 1
    print(f"control: {count} images decoded and encoded unchanged")


def check(directory):
    guest = damages.guest_of(images.Images(directory))
    for u in damages.UNDAMAGEABLE:
        if u.guest == guest:
            print(f"{guest} cannot be damaged: {u.why}")
    for d in damages.DAMAGES:
        if d.guest != guest:
            continue
        scratch = tempfile.mkdtemp(prefix=f".{d.name}-", dir=os.path.dirname(os.path.abspath(directory)))
        try:
            shutil.copytree(directory, scratch, dirs_exist_ok=True)
            apply(d.name, scratch)
        except DamageError as error:
            print(f"{d.name}: not possible in this dump: {error}")
        finally:
            shutil.rmtree(scratch)
    control(directory)


def list_damages():
    for d in damages.DAMAGES:
        print("\t".join((d.name, d.guest, d.expect, d.state)))
    for u in damages.UNDAMAGEABLE:
        print("\t".join(("-", u.guest, "-", u.why)))


def main(argv):
    try:
        if argv == ["--list"]:
            list_damages()
        elif len(argv) == 2 and argv[0] == "--control":
            control(argv[1])
        elif len(argv) == 2 and argv[0] == "--check":
            check(argv[1])
        elif len(argv) == 2 and argv[0] == "--guest":
            print(damages.guest_of(images.Images(argv[1])))
        elif len(argv) == 2 and not argv[0].startswith("-"):
            apply(argv[0], argv[1])
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except (DamageError, FieldsError) as error:
        print(f"damage.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
