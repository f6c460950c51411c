"""maps-scan: one descriptor on /proc/self/maps, one open file description (and one file
offset) shared by a parent and its child."""

import copy
import re

from damages import damage, regular_name, file_index, descriptor_index
from images import DamageError


MAPS_FILE = re.compile(r"^/proc/(\d+|self)/maps$")


def maps_descriptor(images, pid):
    return descriptor_index(images, pid, lambda e: MAPS_FILE.match(regular_name(images, e["id"]) or ""),
                            "descriptors on a maps file")


@damage("maps-scan-own-description",
        "the child's descriptor on /proc/self/maps made an open file description of its own, no "
        "longer shared with the parent (a copy at the same offset)",
        r"were one open file description, now two|are two open file descriptions")
def maps_scan_own_description(images):
    child = images.only_child()["pid"]
    index = maps_descriptor(images, child)
    entry = images.descriptors(child)[index]
    shared = images.file(entry["id"])
    own = copy.deepcopy(shared)
    own["id"] = own["reg"]["id"] = images.new_file_id()
    images.files().append(own)
    entry["id"] = own["id"]
    return (f"child {child}'s fd {entry['fd']} now file {own['id']}, a copy of file {shared['id']} "
            f"({shared['reg']['name']} at offset {shared['reg']['pos']}) it shared with the parent",
            [f"files.img/{len(images.files()) - 1}", f"{images.fdinfo_name(child)}/{index}/id"])


@damage("maps-scan-offset",
        "the file offset that the parent and child share on /proc/self/maps moved 4096 bytes on",
        r"at offset \d+, past the end of the file|shared with the child, was at offset \d+, now \d+")
def maps_scan_offset(images):
    child = images.only_child()["pid"]
    file_id = images.descriptors(child)[maps_descriptor(images, child)]["id"]
    reg = images.file(file_id)["reg"]
    before = reg["pos"]
    reg["pos"] += 4096
    return (f"shared file {file_id} ({reg['name']}): offset {before} -> {reg['pos']}",
            [f"files.img/{file_index(images, file_id)}/reg/pos"])


@damage("maps-scan-offset-rewound",
        "the file offset that the parent and child share on /proc/self/maps rewound to 0, where a read "
        "at the end of the file would put it: within the file",
        r"fd 3 on /proc/\d+/maps, shared with the child, was at offset \d+, now 0",
        # The parent reads flat out: where the tree runs on from the reading to the dump,
        # its reads move the offset anywhere within the file (and rewind it), and only a
        # tree held still throughout keeps it where it was read.
        at="sleep")
def maps_scan_offset_rewound(images):
    child = images.only_child()["pid"]
    file_id = images.descriptors(child)[maps_descriptor(images, child)]["id"]
    reg = images.file(file_id)["reg"]
    before = reg["pos"]
    if before == 0:
        raise DamageError("the shared offset is 0 already (just rewound)")
    reg["pos"] = 0
    return (f"shared file {file_id} ({reg['name']}): offset {before} -> 0",
            [f"files.img/{file_index(images, file_id)}/reg/pos"])
