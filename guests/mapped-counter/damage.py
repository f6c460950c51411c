"""mapped-counter: a word shared through mappings of an unlinked file."""

from damages import damage, regular_name, vma_indexes, has_status, make_private
from images import DamageError


PROT_WRITE = 2
COUNTER_FILE = "velto-shared-memory."


@damage("mapped-counter-private",
        "the writer's shared mapping of the file made private: its stores no longer reach the file",
        r"velto-shared-memory\.\w+, deleted\) was shared[;,] now it is private")
def mapped_counter_private(images):
    writer = images.root()["pid"]

    def counter_mapping(vma):
        return (has_status(vma, "VMA_FILE_SHARED") and vma["prot"] & PROT_WRITE and
                COUNTER_FILE in (regular_name(images, vma["shmid"]) or ""))

    found = vma_indexes(images, writer, counter_mapping, "writable shared mapping of the counter's file")
    if len(found) != 1:
        raise DamageError(f"the writer has {len(found)} writable shared mappings of the file, not one")
    vma = images.mm(writer)["vmas"][found[0]]
    fields = make_private(images, writer, found[0], "VMA_FILE_SHARED", "VMA_FILE_PRIVATE")
    return f"writer {writer}: mapping {vma['start']:#x}-{vma['end']:#x} made private", fields
