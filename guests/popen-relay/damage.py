"""popen-relay: device descriptors open around its popen calls."""

from damages import damage, regular_name, drop_descriptor
from images import DamageError


DEVICES = ("/dev/null", "/dev/zero")


@damage("popen-relay-device-dropped",
        "one of the device descriptors (/dev/null, else /dev/zero) it keeps open around its popen "
        "calls dropped",
        r"/dev/null")
def popen_relay_device_dropped(images):
    pid = images.root()["pid"]
    # Past the standard streams (its standard input is /dev/null too).
    held = {regular_name(images, e["id"]): i for i, e in enumerate(images.descriptors(pid)) if e["fd"] > 2}
    device = next((d for d in DEVICES if d in held), None)
    if device is None:
        raise DamageError("the main process holds no device descriptor at this moment (between passes)")
    entry, fields = drop_descriptor(images, pid, held[device])
    return f"main process {pid}'s fd {entry['fd']} ({device}) dropped", fields


@damage("popen-relay-null-dropped",
        "the descriptor on /dev/null it holds from the copy of each pass to the end of its pause dropped",
        r"fd 5 (on /dev/null|\(/dev/null, read-only\)) is gone")
def popen_relay_null_dropped(images):
    pid = images.root()["pid"]
    # Past the standard streams (its standard input is /dev/null too).
    found = [i for i, e in enumerate(images.descriptors(pid))
             if e["fd"] > 2 and regular_name(images, e["id"]) == "/dev/null"]
    if len(found) != 1:
        raise DamageError(f"the main process holds {len(found)} descriptors on /dev/null past its standard "
                          "streams, not one (between its pause and its next pass)")
    entry, fields = drop_descriptor(images, pid, found[0])
    return f"main process {pid}'s fd {entry['fd']} (/dev/null) dropped", fields
