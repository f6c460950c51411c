"""shm-pingpong: the first cell of a System V segment, passed back and forth."""

import struct

from damages import damage, vma_indexes, has_status, make_private, only_image
from images import DamageError, MMAP_STATUS


def the_segment(images):
    segment = images.entry(only_image(images, "ipcns-shm-", "System V segment"))
    if not segment.get("in_pagemaps"):
        raise DamageError("the segment's contents are not in pages of their own")
    return segment, images.segment_memory(segment["desc"]["id"])


@damage("shm-cell",
        "the segment's first cell negated: the turn handed to the other side without its answer",
        r"(Client|Server) line for")
def shm_cell(images):
    segment, memory = the_segment(images)
    value = struct.unpack("<i", memory.read(0, 4))[0]
    if value == 0:
        raise DamageError("the cell holds 0 (before the first number or after the last)")
    where = memory.write(0, struct.pack("<i", -value))
    return f"segment {segment['desc']['key']}: cell {value} -> {-value}", [where]


@damage("shm-private",
        "the child's attachments of the segment made private copies of it: the same bytes, no longer "
        "shared",
        r"segment with key 9979\) was shared[;,] now it is private")
def shm_private(images):
    segment, shared = the_segment(images)
    child = images.only_child()["pid"]
    own = images.memory(child)
    attachments = vma_indexes(images, child, lambda v: has_status(v, "VMA_AREA_SYSVIPC"),
                              "attachment of a segment")
    fields = [f"pagemap-{child}.img", own.pages]
    for index in attachments:
        vma = images.mm(child)["vmas"][index]
        fields += make_private(images, child, index, "VMA_ANON_SHARED", "VMA_ANON_PRIVATE")
        vma["status"] &= ~MMAP_STATUS["VMA_AREA_SYSVIPC"]
        own.add_pages(vma["start"], shared.read(0, vma["end"] - vma["start"]))
    return (f"child {child}: {len(attachments)} attachment(s) of segment {segment['desc']['key']} made "
            f"private copies holding its pages", fields)
