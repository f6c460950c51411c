"""pair-drain: 256 bytes queued in a socket pair whose writer has closed every descriptor."""

from damages import damage, queued_bytes, set_queued_bytes
from images import DamageError


def drained_queue(images):
    entries = images.entries("sk-queues.img") if images.exists("sk-queues.img") else []
    if len(entries) != 1:
        raise DamageError(f"the dump holds {len(entries)} socket queues, not one")
    return entries[0], queued_bytes(entries[0])


@damage("pair-drain-drop",
        "the next byte queued in the socket pair dropped",
        r"byte went from \d+ to \d+|fd \d+ \(a unix stream socket\) held \d+ bytes to read, now \d+ bytes")
def pair_drain_drop(images):
    entry, data = drained_queue(images)
    if not data:
        raise DamageError("no byte is queued")
    set_queued_bytes(entry, data[1:])
    return (f"socket {entry['id_for']}: byte {data[0]} dropped, {len(data) - 1} left",
            ["sk-queues.img/0/length", "sk-queues.img/0/extra"])


@damage("pair-drain-reorder",
        "the next two bytes queued in the socket pair swapped",
        r"byte went from \d+ to \d+")
def pair_drain_reorder(images):
    entry, data = drained_queue(images)
    if len(data) < 2:
        raise DamageError(f"{len(data)} byte(s) queued, fewer than two")
    set_queued_bytes(entry, data[1:2] + data[0:1] + data[2:])
    return f"socket {entry['id_for']}: bytes {data[0]} and {data[1]} swapped", ["sk-queues.img/0/extra"]
