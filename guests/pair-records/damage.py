"""pair-records: 32-byte records through a socket pair whose reading end both processes hold."""

from damages import damage, descriptor_index, drop_descriptor, queued_bytes, set_queued_bytes


def reading_end(images):
    """The file id of the child's socket (the reading end)."""
    child = images.only_child()["pid"]
    index = descriptor_index(images, child, lambda e: "usk" in images.file(e["id"]), "sockets")
    return images.descriptors(child)[index]["id"]


@damage("pair-records-stray-byte",
        "one stray byte queued on the child's reading end ahead of the records, so that every record "
        "after it is cut one byte late",
        r"not a whole number of 32-byte records|record went from|"
        r"fd \d+ \(a unix stream socket\) held 0 bytes to read, now 1 byte")
def pair_records_stray_byte(images):
    socket = reading_end(images)
    if not images.exists("sk-queues.img"):
        images.create("sk-queues.img", "SK_QUEUES", [])
    queues = images.entries("sk-queues.img")
    found = [i for i, e in enumerate(queues) if e["id_for"] == socket]
    if found:
        index = found[0]
        fields = [f"sk-queues.img/{index}/length", f"sk-queues.img/{index}/extra"]
    else:
        queues.append({"id_for": socket, "length": 0, "extra": ""})
        index = len(queues) - 1
        fields = ["sk-queues.img"] if index == 0 else [f"sk-queues.img/{index}"]
    data = queued_bytes(queues[index])
    set_queued_bytes(queues[index], b"x" + data)
    return f"socket {socket}: one byte queued ahead of the {len(data)} byte(s) there were", fields


@damage("pair-records-shared-end",
        "the parent's descriptor on the child's reading end dropped: the end is no longer held by both",
        r"reading end \(fd 4\) is no longer held by the parent|fd 4 \(a unix stream socket\) is gone")
def pair_records_shared_end(images):
    socket = reading_end(images)
    parent = images.root()["pid"]
    index = descriptor_index(images, parent, lambda e: e["id"] == socket, "descriptors on the reading end")
    entry, fields = drop_descriptor(images, parent, index)
    return f"parent {parent}'s fd {entry['fd']} on the reading end (socket {socket}) dropped", fields
