"""The damages: each changes, in the images of one guest's dump, the one piece of state
that the guest exists for, and names the words a verdict's reason must hold to show that
the loss was seen. Guests whose state no image can hold in a form worth damaging are
listed with the reason instead.

Each guest's damages are in its folder, guests/NAME/damage.py (registered with @damage),
or why it has none in guests/NAME/no-damage.txt; this module holds what they share and
loads them, for the guests guests/guests.def lists, in that order.

A damage is a function of the images that changes them in place and returns a line
saying what it changed and the fields it changed (paths as images.differences gives
them), which the tool checks against what the images then decode to. One that cannot be
done to this dump (the state is not there at this moment) raises DamageError."""

import base64
import os
import re
import runpy
import stat
from dataclasses import dataclass
from typing import Callable

import unwind
from images import MMAP_FLAGS, MMAP_STATUS, DamageError, signal_bit


@dataclass(frozen=True)
class Damage:
    name: str
    guest: str
    state: str  # what it changes, in words
    # A regular expression the reason of the damaged run must match. A reason may name
    # the guest ("thread-own-stack killed by SIGSEGV"), so a word of the guest's name is
    # matched only on its own.
    expect: str
    apply: Callable
    # The state its dumps are taken in (guest-driver run --at STATE), for a damage of what
    # only a tree held still from the reading before its checkpoint to the checkpoint can
    # show (an offset that the guest's reads move while it runs); empty: at any moment.
    at: str = ""


@dataclass(frozen=True)
class Undamageable:
    guest: str
    why: str


# Filled from the guests' folders (see load, at the end), in catalog order.
DAMAGES = []
UNDAMAGEABLE = []

# The guest whose damage.py is being loaded: the guest of every damage it registers.
_loading = None


def damage(name, state, expect, at=""):
    """Registers the function below it as a damage of the guest whose damage.py is loading."""
    if _loading is None:
        raise RuntimeError(f"damage {name} is registered outside a guest's damage.py")
    guest = _loading

    def register(function):
        re.compile(expect)
        DAMAGES.append(Damage(name, guest, state, expect, function, at))
        return function

    return register


def find(name_or_guest):
    """The damage of that name, or the first damage of that guest."""
    for d in DAMAGES:
        if d.name == name_or_guest:
            return d
    for d in DAMAGES:
        if d.guest == name_or_guest:
            return d
    for u in UNDAMAGEABLE:
        if u.guest == name_or_guest:
            raise DamageError(f"{u.guest} cannot be damaged: {u.why}")
    raise DamageError(f"no damage or guest is called {name_or_guest}")


def guest_of(images):
    """The guest whose tree the images hold, from the program its main process runs
    (and for the library hosts, the libraries they map)."""
    root = images.root()["pid"]
    program = (regular_name(images, images.mm(root)["exe_file_id"]) or "").rsplit("/", 1)[-1]
    if program == "ckpt-host":
        return "libckpt-request"
    if program == "twin-host":
        names = {(e.get("reg", {}).get("name") or "").rsplit("/", 1)[-1] for e in images.files()}
        for guest in ("libcell", "libctor"):
            if f"{guest}-a.so" in names:
                return guest
        raise DamageError("twin-host maps neither pair of twins")
    if not program:
        raise DamageError("the main process runs no program the dump names")
    return program


# Descriptors and files.

def regular_name(images, file_id):
    return images.file(file_id).get("reg", {}).get("name")


def file_index(images, file_id):
    for i, entry in enumerate(images.files()):
        if entry["id"] == file_id:
            return i
    raise DamageError(f"files.img has no file {file_id}")


def descriptor_index(images, pid, predicate, what):
    """The index in a process's descriptor table of the one descriptor `predicate` picks."""
    found = [i for i, entry in enumerate(images.descriptors(pid)) if predicate(entry)]
    if len(found) != 1:
        raise DamageError(f"process {pid} holds {len(found)} {what}, not one")
    return found[0]


def drop_descriptor(images, pid, index):
    """Removes a descriptor from a process's table; returns its entry and the fields that
    change (the removed entry, and every one after it, which moves up)."""
    table = images.descriptors(pid)
    fields = [f"{images.fdinfo_name(pid)}/{i}" for i in range(index, len(table))]
    return table.pop(index), fields


# Signals.

def block_signal(images, tid, signal_name):
    """Adds a signal to a thread's blocked set (where criu keeps it for the thread: its
    own thread core, else the task's)."""
    core = images.core(tid)
    if "blk_sigset" in core.get("thread_core", {}):
        holder, field = core["thread_core"], f"core-{tid}.img/0/thread_core/blk_sigset"
    else:
        holder, field = core["tc"], f"core-{tid}.img/0/tc/blk_sigset"
    bit = signal_bit(signal_name)
    if holder["blk_sigset"] & bit:
        raise DamageError(f"{signal_name} is blocked already in thread {tid}")
    before = holder["blk_sigset"]
    holder["blk_sigset"] |= bit
    return (f"thread {tid}'s blocked set {before:#x} -> {holder['blk_sigset']:#x} ({signal_name} added)",
            [field])


# Mappings.

def vma_indexes(images, pid, predicate, what):
    found = [i for i, vma in enumerate(images.mm(pid)["vmas"]) if predicate(vma)]
    if not found:
        raise DamageError(f"process {pid} has no {what}")
    return found


def has_status(vma, name):
    return bool(vma["status"] & MMAP_STATUS[name])


def make_private(images, pid, index, shared_status, private_status):
    """Turns a shared mapping of a process into a private one of the same thing."""
    vma = images.mm(pid)["vmas"][index]
    vma["flags"] = (vma["flags"] & ~MMAP_FLAGS["MAP_SHARED"]) | MMAP_FLAGS["MAP_PRIVATE"]
    vma["status"] = (vma["status"] & ~MMAP_STATUS[shared_status]) | MMAP_STATUS[private_status]
    return [f"mm-{pid}.img/0/vmas/{index}/flags", f"mm-{pid}.img/0/vmas/{index}/status"]


# Socket queues and System V objects.

def queued_bytes(entry):
    return base64.b64decode(entry["extra"]) if entry["extra"] else b""


def set_queued_bytes(entry, data):
    entry["extra"] = base64.b64encode(data).decode()
    entry["length"] = len(data)


def only_image(images, prefix, what):
    """The one image whose name starts with `prefix`, holding one entry: its name."""
    names = [n for n in images.names() if n.startswith(prefix)]
    if len(names) != 1 or len(images.entries(names[0])) != 1:
        raise DamageError(f"the dump holds no single {what} (was the IPC namespace dumped?)")
    return names[0]


# A program file of the dump: an executable regular file its processes map.

LOADER = "ld-linux-x86-64.so.2"


def other_program(images, exe_id):
    """The file entry of an executable regular file of the dump other than `exe_id`: the
    dynamic loader (a program of its own) where the dump maps it, else the first other."""
    found = [e for e in images.files()
             if "reg" in e and e["id"] != exe_id and stat.S_ISREG(e["reg"].get("mode", 0))
             and e["reg"].get("mode", 0) & 0o111]
    if not found:
        raise DamageError("the dump holds no other executable file")
    loader = [e for e in found if (e["reg"].get("name") or "").endswith("/" + LOADER)]
    return (loader or found)[0]


# The counters (tick-slow, tick-fast): a count that lives only in memory: in main's ebx, saved on the
# stack by whatever main has called at the moment of the dump.

ADD_ONE_TO_EBX = bytes([0x83, 0xC3, 0x01])
COUNT_JUMP = 1000


def damage_count(images):
    pid = images.root()["pid"]
    frame = unwind.Stack(images, pid, pid).frame_in("main")
    if ADD_ONE_TO_EBX not in frame.elf.code_of("main"):
        raise DamageError(f"main of {frame.elf.path} does not count in ebx (no 'add $1,%ebx')")
    count = frame.values["bx"] & 0xFFFFFFFF
    changed = count - COUNT_JUMP if count > COUNT_JUMP else count + COUNT_JUMP
    new = (frame.values["bx"] & ~0xFFFFFFFF) | changed
    if "bx" in frame.saved_at:
        where = images.memory(pid).write(frame.saved_at["bx"], new.to_bytes(8, "little"))
        place = f"stack slot {frame.saved_at['bx']:#x}"
    else:
        images.core(pid)["thread_info"]["gpregs"]["bx"] = new
        where, place = f"core-{pid}.img/0/thread_info/gpregs/bx", "register"
    return f"main process {pid}: count {count} -> {changed} (main's ebx, in its {place})", [where]


# The twins (libcell, libctor): libraries with the same exported names, each loaded on its
# own.

def swap_twin(first, second):
    """The damage that backs the mappings of `second` with the file of `first`."""

    def mapped(images, library):
        return [i for i, e in enumerate(images.files())
                if (e.get("reg", {}).get("name") or "").endswith("/" + library)]

    def apply(images):
        ours, theirs = mapped(images, second), mapped(images, first)
        if len(ours) != 1 or len(theirs) != 1:
            raise DamageError(f"the dump maps {second} {len(ours)} time(s) and {first} {len(theirs)}, "
                              "not once each")
        reg, model = images.files()[ours[0]]["reg"], images.files()[theirs[0]]["reg"]
        names = ("name", "size", "build_id")
        fields = [f"files.img/{ours[0]}/reg/{f}" for f in names if reg.get(f) != model.get(f)]
        for f in names:
            reg[f] = model[f]
        return f"the mappings of {second} now map {model['name'].rsplit('/', 1)[-1]}", fields

    return apply


# The guests' folders.

GUESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "guests")


class GuestsError(Exception):
    """A guest's folder holds neither damages nor a reason for none (or both)."""


def guest_folders():
    """The guests, by their folders' names, as guests/guests.def lists them
    (SUITE_GUEST(tickSlow) is tick-slow)."""
    with open(os.path.join(GUESTS_DIR, "guests.def")) as f:
        ids = re.findall(r"^SUITE_GUEST\(([A-Za-z0-9]+)\)", f.read(), re.M)
    return [re.sub(r"[A-Z]", lambda m: "-" + m.group().lower(), i) for i in ids]


def load():
    """Each guest's damages from its damage.py, or its reason for none from its
    no-damage.txt."""
    global _loading
    for guest in guest_folders():
        script = os.path.join(GUESTS_DIR, guest, "damage.py")
        reason = os.path.join(GUESTS_DIR, guest, "no-damage.txt")
        if os.path.exists(script) == os.path.exists(reason):
            raise GuestsError(f"guests/{guest} must hold either damage.py (its damages) or no-damage.txt "
                              "(why it has none), not " + ("both" if os.path.exists(script) else "neither"))
        if os.path.exists(reason):
            with open(reason) as f:
                why = " ".join(f.read().split())
            if not why:
                raise GuestsError(f"guests/{guest}/no-damage.txt is empty")
            UNDAMAGEABLE.append(Undamageable(guest, why))
            continue
        before = len(DAMAGES)
        _loading = guest
        try:
            runpy.run_path(script, run_name=f"damage_of_{guest.replace('-', '_')}")
        finally:
            _loading = None
        if len(DAMAGES) == before:
            raise GuestsError(f"guests/{guest}/damage.py registers no damage")


load()
