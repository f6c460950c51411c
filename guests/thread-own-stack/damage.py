"""thread-own-stack: threads on a 1 MiB stack the program mapped itself."""

from damages import damage, vma_indexes, has_status
from images import DamageError, MMAP_FLAGS


STACK_SIZE = 0x100000
PROT_READ_WRITE = 3


@damage("thread-own-stack-stack",
        "the 1 MiB stack the program mapped for its threads made inaccessible (no read, write or "
        "execute)",
        r"mapping at 0x[0-9a-f]+ was [^;]*rw-p, anonymous; now 1 MiB, ---p")
def thread_own_stack_stack(images):
    pid = images.root()["pid"]
    vmas = images.mm(pid)["vmas"]

    # Anonymous private memory of its own mapping; mapped just below what the loader had
    # mapped before it, the kernel may have merged the two, of which the stack is then
    # the lower 1 MiB.
    def could_be_the_stack(vma):
        return (has_status(vma, "VMA_ANON_PRIVATE") and vma["prot"] == PROT_READ_WRITE and
                not has_status(vma, "VMA_AREA_HEAP") and not vma["flags"] & MMAP_FLAGS["MAP_GROWSDOWN"] and
                vma["end"] - vma["start"] >= STACK_SIZE)

    found = vma_indexes(images, pid, could_be_the_stack, "read-write anonymous mapping of 1 MiB or more")
    if len(found) != 1:
        raise DamageError(f"{len(found)} anonymous mappings could hold the threads' stack, not one")
    index = found[0]
    vma = vmas[index]
    if vma["end"] - vma["start"] > STACK_SIZE:
        rest = {**vma, "start": vma["start"] + STACK_SIZE}
        vma["end"] = rest["start"]
        vmas.insert(index + 1, rest)
        fields = [f"mm-{pid}.img/0/vmas"]  # every mapping after it moves down the list
    else:
        fields = [f"mm-{pid}.img/0/vmas/{index}/prot"]
    vma["prot"] = 0
    return f"main process {pid}: stack {vma['start']:#x}-{vma['end']:#x} given no access", fields
