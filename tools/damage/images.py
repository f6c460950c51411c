"""One directory of criu images, decoded with CRIU's own image library (pycriu) as crit
does, changed in place and encoded back.

Images are decoded raw (numbers as numbers, not the pretty strings crit shows), so that
encoding an unchanged image gives back its bytes exactly. Files without an image magic
(the pages files, criu's log, the dump scripts' notes) are kept as bytes."""

import copy
import io
import os
import re
import signal

import pycriu.images
from pycriu.images import pb2dict

PAGE_SIZE = 4096
PAGES_FILE = re.compile(r"^pages-\d+\.img$")

# criu's flag names, from the tables crit prints them with.
MMAP_FLAGS = dict(pb2dict.mmap_flags_map)
MMAP_STATUS = dict(pb2dict.mmap_status_map)
PAGEMAP_FLAGS = dict(pb2dict.pmap_flags_map)


class DamageError(Exception):
    """The damage cannot be done to these images; the text says why."""


def signal_bit(name):
    """The bit of a signal in a kernel signal set ("SIGUSR1": 1 << 9)."""
    return 1 << (signal.Signals[name].value - 1)


def decode(name, data):
    """The decoded image `name` holding `data`, or None for a file that is no image: a
    pages file (raw memory, whose first bytes may look like any magic) or a file that
    starts with no image magic (criu's log, the dump scripts' notes)."""
    if PAGES_FILE.match(name):
        return None
    try:
        return pycriu.images.load(io.BytesIO(data))
    except pycriu.images.MagicException:
        return None
    except Exception as error:
        raise DamageError(f"{name} cannot be decoded: {error}") from error


def encode(image):
    """The bytes of a decoded image. pycriu's encoder takes each entry's payload out of
    the entry as it writes it, so it is given a copy."""
    out = io.BytesIO()
    pycriu.images.dump(copy.deepcopy(image), out)
    return out.getvalue()


def write_file(path, data):
    """Puts `data` in `path` through a temporary file renamed over it, so that a dump is
    never left with half an image."""
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, path)


class Images:
    """The images of one dump. Decoded images and raw files are read on first use and
    changed in place; save() writes back those that differ from the files, adds those
    created and removes those removed."""

    def __init__(self, directory):
        self.directory = directory
        self._decoded = {}
        self._raw = {}
        self._removed = set()

    def names(self):
        """The files of the dump as it is on disk."""
        return sorted(n for n in os.listdir(self.directory) if os.path.isfile(self.path(n)))

    def path(self, name):
        return os.path.join(self.directory, name)

    def exists(self, name):
        if name in self._removed:
            return False
        return name in self._decoded or name in self._raw or os.path.isfile(self.path(name))

    def _read(self, name):
        if not self.exists(name):
            raise DamageError(f"the dump has no {name}")
        with open(self.path(name), "rb") as f:
            return f.read()

    def image(self, name):
        """The decoded image `name` (its "magic" and "entries"), to change in place."""
        if name not in self._decoded:
            image = decode(name, self._read(name))
            if image is None:
                raise DamageError(f"{name} is not a criu image")
            self._decoded[name] = image
        return self._decoded[name]

    def entries(self, name):
        return self.image(name)["entries"]

    def entry(self, name):
        """The one entry of an image that holds one (a core, an mm, an ids image)."""
        entries = self.entries(name)
        if len(entries) != 1:
            raise DamageError(f"{name} holds {len(entries)} entries, not one")
        return entries[0]

    def raw(self, name):
        """The bytes of a file without a magic (a pages file), to change in place."""
        if name not in self._raw:
            self._raw[name] = bytearray(self._read(name))
        return self._raw[name]

    def create(self, name, magic, entries):
        if self.exists(name):
            raise DamageError(f"the dump has a {name} already")
        self._removed.discard(name)
        self._decoded[name] = {"magic": magic, "entries": entries}

    def remove(self, name):
        if not self.exists(name):
            raise DamageError(f"the dump has no {name}")
        self._decoded.pop(name, None)
        self._raw.pop(name, None)
        self._removed.add(name)

    def save(self):
        """Writes back every image whose bytes now differ from its file, each through a
        temporary file renamed over it, and removes those removed."""
        for name, data in sorted(self._contents().items()):
            path = self.path(name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    if f.read() == data:
                        continue
            write_file(path, data)
        for name in sorted(self._removed):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        self._removed.clear()

    def _contents(self):
        contents = {name: encode(image) for name, image in self._decoded.items()}
        contents.update({name: bytes(data) for name, data in self._raw.items()})
        return contents

    def contents(self):
        """What the dump would hold once saved, as contents_of gives it: every image
        encoded and decoded again, as criu will read it."""
        contents = {}
        for name in self.names():
            if name not in self._removed:
                with open(self.path(name), "rb") as f:
                    contents[name] = f.read()
        contents.update(self._contents())
        for name, data in contents.items():
            image = decode(name, data)
            if image is not None:
                contents[name] = image["entries"]
        return contents

    # The process tree and what each process holds.

    def processes(self):
        """The pstree entries, the tree's root first."""
        return self.entries("pstree.img")

    def root(self):
        """The guest's main process: the tree's root, unless the dump is of the guest's
        whole PID namespace from its init (guest-init, as the driver's criu adapter takes
        it), whose one child the main process is then."""
        root = self.processes()[0]
        exe = self.file(self.mm(root["pid"])["exe_file_id"]).get("reg", {}).get("name") or ""
        if exe.rsplit("/", 1)[-1] != "guest-init":
            return root
        children = self.children_of(root["pid"])
        if len(children) != 1:
            raise DamageError(f"the guest's init has {len(children)} children, not one")
        return children[0]

    def children_of(self, pid):
        return [p for p in self.processes() if p["ppid"] == pid]

    def only_child(self):
        """The one child of the tree's root (the forked child of a two-process guest)."""
        children = self.children_of(self.root()["pid"])
        if len(children) != 1:
            raise DamageError(f"the main process has {len(children)} children, not one")
        return children[0]

    def core(self, tid):
        return self.entry(f"core-{tid}.img")

    def mm(self, pid):
        return self.entry(f"mm-{pid}.img")

    def fdinfo_name(self, pid):
        return f"fdinfo-{self.entry(f'ids-{pid}.img')['files_id']}.img"

    def descriptors(self, pid):
        """The descriptor table of a process: its fdinfo entries (fd, file id)."""
        return self.entries(self.fdinfo_name(pid))

    def files(self):
        return self.entries("files.img")

    def file(self, file_id):
        for entry in self.files():
            if entry["id"] == file_id:
                return entry
        raise DamageError(f"files.img has no file {file_id}")

    def new_file_id(self):
        return max(entry["id"] for entry in self.files()) + 1

    def memory(self, pid):
        """A process's memory, as far as the dump holds its pages."""
        return Memory(self, f"pagemap-{pid}.img")

    def segment_memory(self, shmid):
        """A System V segment's contents, where the dump holds them in pages."""
        return Memory(self, f"pagemap-shmem-{shmid}.img")


class Memory:
    """The pages a pagemap image gives for a process's memory (or a shared segment's),
    read and written by address. Only pages the dump holds in its own pages file can be
    reached: one the dump left to a parent image or to a lazy-pages server cannot."""

    def __init__(self, images, pagemap):
        self.images = images
        self.pagemap = pagemap
        self.pages = f"pages-{images.entries(pagemap)[0]['pages_id']}.img"

    def _runs(self):
        """(index of the pagemap entry, first address, bytes, offset in the pages file)
        of each run of pages the pages file holds, in address order."""
        runs = []
        offset = 0
        for index, entry in enumerate(self.images.entries(self.pagemap)[1:], 1):
            if entry["flags"] & PAGEMAP_FLAGS["PE_PRESENT"]:
                size = entry["nr_pages"] * PAGE_SIZE
                runs.append((index, entry["vaddr"], size, offset))
                offset += size
        return runs

    def _offset(self, address, size):
        for _, start, length, offset in self._runs():
            if start <= address and address + size <= start + length:
                return offset + address - start
        raise DamageError(f"the dump holds no page for {size} bytes at {address:#x}")

    def read(self, address, size):
        offset = self._offset(address, size)
        return bytes(self.images.raw(self.pages)[offset : offset + size])

    def write(self, address, data):
        """Writes `data` at `address`; returns where in which pages file it went
        ("pages-2.img@0x1f000+4")."""
        offset = self._offset(address, len(data))
        self.images.raw(self.pages)[offset : offset + len(data)] = data
        return f"{self.pages}@{offset:#x}+{len(data)}"

    def read_u64(self, address):
        return int.from_bytes(self.read(address, 8), "little")

    def add_pages(self, address, data):
        """Gives whole pages the dump did not hold, at a page-aligned address, the
        contents `data`: a pagemap entry in address order, and the bytes at the matching
        place of the pages file. Returns the entry's index in the pagemap."""
        if address % PAGE_SIZE or not data or len(data) % PAGE_SIZE:
            raise DamageError(f"{len(data)} bytes at {address:#x} are not whole pages")
        entries = self.images.entries(self.pagemap)
        index, offset = len(entries), len(self.images.raw(self.pages))
        for run_index, start, length, run_offset in self._runs():
            if start < address + len(data) and address < start + length:
                raise DamageError(f"the dump holds pages at {address:#x} already")
            if start > address:
                index, offset = run_index, run_offset
                break
        entries.insert(index, {"vaddr": address, "nr_pages": len(data) // PAGE_SIZE,
                               "flags": PAGEMAP_FLAGS["PE_PRESENT"]})
        self.images.raw(self.pages)[offset:offset] = data
        return index

def contents_of(directory):
    """Every file of a dump as the comparison sees it: an image as its decoded entries,
    any other file as its bytes."""
    contents = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
            image = decode(name, data)
            contents[name] = image["entries"] if image is not None else data
    return contents


def differences(before, after):
    """Where two dumps (as contents_of gives them) differ: "core-5.img/0/tc/blk_sigset"
    for a changed field, a list element added or removed at its index, a whole file added
    or removed by its name, and "pages-2.img@0x1f000+4" for each run of changed bytes."""
    found = []
    for name in sorted(set(before) | set(after)):
        if name not in before or name not in after:
            found.append(name)
        else:
            found.extend(_differences(name, before[name], after[name]))
    return found


def _differences(path, a, b):
    if isinstance(a, bytes) and isinstance(b, bytes):
        return _changed_bytes(path, a, b)
    if isinstance(a, dict) and isinstance(b, dict):
        found = []
        for key in sorted(set(a) | set(b), key=str):
            if key not in a or key not in b:
                found.append(f"{path}/{key}")
            else:
                found.extend(_differences(f"{path}/{key}", a[key], b[key]))
        return found
    if isinstance(a, list) and isinstance(b, list):
        found = []
        for i in range(max(len(a), len(b))):
            if i >= len(a) or i >= len(b):
                found.append(f"{path}/{i}")
            else:
                found.extend(_differences(f"{path}/{i}", a[i], b[i]))
        return found
    return [] if a == b else [path]


def _changed_bytes(path, a, b):
    if len(a) != len(b):
        return [f"{path}@0x0+{max(len(a), len(b))}"]
    found = []
    i = 0
    while i < len(a):
        if a[i] == b[i]:
            i += 1
            continue
        start = i
        while i < len(a) and a[i] != b[i]:
            i += 1
        found.append(f"{path}@{start:#x}+{i - start}")
    return found


def covered(difference, field):
    """Whether a difference lies within a field a damage names: the field itself, a
    path below it, bytes within its run ("pages-2.img@0x1f000+4"), or any bytes of a
    file it names whole."""
    if "@" in difference and "@" not in field:
        return difference.split("@")[0] == field
    if "@" in field and "@" in difference:
        name, run = field.split("@")
        other, other_run = difference.split("@")
        start, length = (int(x, 0) for x in run.split("+"))
        other_start, other_length = (int(x, 0) for x in other_run.split("+"))
        return name == other and start <= other_start and other_start + other_length <= start + length
    return difference == field or difference.startswith(field + "/")
