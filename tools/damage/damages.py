"""The damages: each changes, in the images of one guest's dump, the one piece of state
that the guest exists for, and names the words a verdict's reason must hold to show that
the loss was seen. Guests whose state no image can hold in a form worth damaging are
listed with the reason instead.

A damage is a function of the images that changes them in place and returns a line
saying what it changed and the fields it changed (paths as images.differences gives
them), which the tool checks against what the images then decode to. One that cannot be
done to this dump (the state is not there at this moment) raises DamageError."""

import base64
import copy
import re
import stat
import struct
import termios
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


DAMAGES = []

UNDAMAGEABLE = [
    Undamageable("atfork-echo",
                 "its fork handlers ran at its only fork, before any checkpoint, and are never called "
                 "again, so nothing of them is left to damage; its child runs one thread, which cannot "
                 "be dropped without dropping the child"),
    Undamageable("ckpt-request",
                 "its state is the checkpointer's answer to its own request, given through the interface "
                 "when it comes back, not anything the image holds"),
    Undamageable("libckpt-request",
                 "as ckpt-request: the state is the interface's answer to the request, which no image "
                 "holds"),
]


def damage(name, guest, state, expect, at=""):
    """Registers the function below it as a damage."""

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


# maps-scan: one descriptor on /proc/self/maps, one open file description (and one file
# offset) shared by a parent and its child.

MAPS_FILE = re.compile(r"^/proc/(\d+|self)/maps$")


def maps_descriptor(images, pid):
    return descriptor_index(images, pid, lambda e: MAPS_FILE.match(regular_name(images, e["id"]) or ""),
                            "descriptors on a maps file")


@damage("maps-scan-own-description", "maps-scan",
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


@damage("maps-scan-offset", "maps-scan",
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


@damage("maps-scan-offset-rewound", "maps-scan",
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


# reexec-signal: a re-executed parent and its child, each raising SIGUSR1 against itself.

@damage("reexec-signal-blocked", "reexec-signal",
        "SIGUSR1 blocked in the child, so that the signals it raises stay pending and its handler "
        "never runs",
        r"SIGUSR1 is blocked in the child")
def reexec_signal_blocked(images):
    return block_signal(images, images.only_child()["pid"], "SIGUSR1")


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


@damage("reexec-signal-program", "reexec-signal",
        "the main process given another program file (the dynamic loader), its own code still mapped, "
        "so that it runs and prints as before",
        r"the (parent|main process) ran /\S+/reexec-signal, now runs /\S+")
def reexec_signal_program(images):
    pid = images.root()["pid"]
    mm = images.mm(pid)
    before = mm["exe_file_id"]
    other = other_program(images, before)
    mm["exe_file_id"] = other["id"]
    return (f"main process {pid}: program file {before} ({regular_name(images, before)}) -> {other['id']} "
            f"({other['reg']['name']})", [f"mm-{pid}.img/0/exe_file_id"])


# popen-relay: device descriptors open around its popen calls.

DEVICES = ("/dev/null", "/dev/zero")


@damage("popen-relay-device-dropped", "popen-relay",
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


@damage("popen-relay-null-dropped", "popen-relay",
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


# msgq-pingpong: requests and replies in one System V message queue.

MSGRCV = 70  # the x86-64 system call number


@damage("msgq-reply-ahead", "msgq-pingpong",
        "a reply queued ahead of its request: the answer to the request the child waits for put at "
        "the head of the queue, as though the child had answered before it was asked",
        r"the message queue with key 9977 hold")
def msgq_reply_ahead(images):
    child = images.only_child()["pid"]
    registers = images.core(child)["thread_info"]["gpregs"]
    if registers["orig_ax"] != MSGRCV:
        raise DamageError("the child is not waiting for a request at this moment")
    request = registers["r10"]  # msgrcv's message type
    name = only_image(images, "ipcns-msg-", "System V message queue")
    queue = images.entry(name)
    reply = request + 1
    # A message is its type and size, then its text: the number as a 64-bit integer.
    text = base64.b64encode(struct.pack("<q", reply)).decode()
    queue["extra"][0:0] = [{"mtype": reply, "msize": 8}, text]
    queue["qnum"] += 1
    return (f"queue {queue['desc']['key']}: a reply of type {reply} put ahead of the request {request} "
            f"the child waits for ({queue['qnum']} message(s) now)", [f"{name}/0/qnum", f"{name}/0/extra"])


# shm-pingpong: the first cell of a System V segment, passed back and forth.

def the_segment(images):
    segment = images.entry(only_image(images, "ipcns-shm-", "System V segment"))
    if not segment.get("in_pagemaps"):
        raise DamageError("the segment's contents are not in pages of their own")
    return segment, images.segment_memory(segment["desc"]["id"])


@damage("shm-cell", "shm-pingpong",
        "the segment's first cell negated: the turn handed to the other side without its answer",
        r"(Client|Server) line for")
def shm_cell(images):
    segment, memory = the_segment(images)
    value = struct.unpack("<i", memory.read(0, 4))[0]
    if value == 0:
        raise DamageError("the cell holds 0 (before the first number or after the last)")
    where = memory.write(0, struct.pack("<i", -value))
    return f"segment {segment['desc']['key']}: cell {value} -> {-value}", [where]


@damage("shm-private", "shm-pingpong",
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


# pty-echo: a pseudo-terminal pair, the master in packet mode, the slave's modes set.

PTMX_MAJOR = 5  # /dev/ptmx is 5:2; the slaves are 136:N


def pseudo_terminals(images, is_master):
    return [(i, e) for i, e in enumerate(images.entries("tty-info.img"))
            if e["type"] == "PTY" and (((e["rdev"] >> 8) & 0xFFF) == PTMX_MAJOR) == is_master]


def the_terminal(images, is_master):
    found = pseudo_terminals(images, is_master)
    if len(found) != 1:
        side = "master" if is_master else "slave"
        raise DamageError(f"the dump holds {len(found)} pseudo-terminal {side}s, not one")
    return found[0]


@damage("pty-echo-packet-mode", "pty-echo",
        "packet mode cleared on the master",
        r"packet mode")
def pty_echo_packet_mode(images):
    index, master = the_terminal(images, is_master=True)
    if not master.get("packet_mode"):
        raise DamageError("the master is not in packet mode")
    master["packet_mode"] = False
    return (f"master {master['id']} (index {master['pty']['index']}): packet mode cleared",
            [f"tty-info.img/{index}/packet_mode"])


@damage("pty-echo-termios", "pty-echo",
        "the slave's local modes given back ECHO and ICANON, which the guest cleared",
        r"gained (ICANON|ECHO)[^;]* in its local modes")
def pty_echo_termios(images):
    index, slave = the_terminal(images, is_master=False)
    before = slave["termios"]["c_lflag"]
    slave["termios"]["c_lflag"] |= termios.ECHO | termios.ICANON
    return (f"slave {slave['id']} (index {slave['pty']['index']}): c_lflag {before:#o} -> "
            f"{slave['termios']['c_lflag']:#o}", [f"tty-info.img/{index}/termios/c_lflag"])


# pair-drain: 256 bytes queued in a socket pair whose writer has closed every descriptor.

def drained_queue(images):
    entries = images.entries("sk-queues.img") if images.exists("sk-queues.img") else []
    if len(entries) != 1:
        raise DamageError(f"the dump holds {len(entries)} socket queues, not one")
    return entries[0], queued_bytes(entries[0])


@damage("pair-drain-drop", "pair-drain",
        "the next byte queued in the socket pair dropped",
        r"byte went from \d+ to \d+|fd \d+ \(a unix stream socket\) held \d+ bytes to read, now \d+ bytes")
def pair_drain_drop(images):
    entry, data = drained_queue(images)
    if not data:
        raise DamageError("no byte is queued")
    set_queued_bytes(entry, data[1:])
    return (f"socket {entry['id_for']}: byte {data[0]} dropped, {len(data) - 1} left",
            ["sk-queues.img/0/length", "sk-queues.img/0/extra"])


@damage("pair-drain-reorder", "pair-drain",
        "the next two bytes queued in the socket pair swapped",
        r"byte went from \d+ to \d+")
def pair_drain_reorder(images):
    entry, data = drained_queue(images)
    if len(data) < 2:
        raise DamageError(f"{len(data)} byte(s) queued, fewer than two")
    set_queued_bytes(entry, data[1:2] + data[0:1] + data[2:])
    return f"socket {entry['id_for']}: bytes {data[0]} and {data[1]} swapped", ["sk-queues.img/0/extra"]


# pair-records: 32-byte records through a socket pair whose reading end both processes
# hold.

def reading_end(images):
    """The file id of the child's socket (the reading end)."""
    child = images.only_child()["pid"]
    index = descriptor_index(images, child, lambda e: "usk" in images.file(e["id"]), "sockets")
    return images.descriptors(child)[index]["id"]


@damage("pair-records-stray-byte", "pair-records",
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


@damage("pair-records-shared-end", "pair-records",
        "the parent's descriptor on the child's reading end dropped: the end is no longer held by both",
        r"reading end \(fd 4\) is no longer held by the parent|fd 4 \(a unix stream socket\) is gone")
def pair_records_shared_end(images):
    socket = reading_end(images)
    parent = images.root()["pid"]
    index = descriptor_index(images, parent, lambda e: e["id"] == socket, "descriptors on the reading end")
    entry, fields = drop_descriptor(images, parent, index)
    return f"parent {parent}'s fd {entry['fd']} on the reading end (socket {socket}) dropped", fields


# mapped-counter: a word shared through mappings of an unlinked file.

PROT_WRITE = 2
COUNTER_FILE = "velto-shared-memory."


@damage("mapped-counter-private", "mapped-counter",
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


# signal-storm: dispositions, a blocked mask, a pending alarm. Its dispositions and
# handler flags are no state to damage: it installs them again flat out, so changed ones
# would be put back within a microsecond of the restore. Its blocked set it only adds to.

@damage("signal-storm-alarm-blocked", "signal-storm",
        "SIGALRM added to the blocked set, which the guest only ever adds to, so it stays blocked",
        r"SIGALRM is blocked|the alarm never fired")
def signal_storm_alarm_blocked(images):
    return block_signal(images, images.root()["pid"], "SIGALRM")


@damage("signal-storm-alarm", "signal-storm",
        "the alarm timer flipped: a pending alarm removed, or one of a second armed where none was "
        "pending",
        r"ITIMER_REAL of the main process (was (not )?armed|expired between the readings, and SIGALRM is "
        r"neither pending nor delivered)|the alarm never fired|"
        # An alarm armed where none was, fired into its handler as the restored tree stopped.
        r"action of SIGALRM was a handler at 0x[0-9a-f]+, now the default action")
def signal_storm_alarm(images):
    pid = images.root()["pid"]
    real = images.core(pid)["tc"]["timers"]["real"]
    before = dict(real)
    if real["vsec"] == real["vusec"] == 0:
        real["vsec"] = 1
    else:
        real["vsec"] = real["vusec"] = 0
    fields = [f"core-{pid}.img/0/tc/timers/real/{f}" for f in ("vsec", "vusec") if real[f] != before[f]]
    return (f"main process {pid}: alarm due in {before['vsec']}.{before['vusec']:06d} s -> "
            f"{real['vsec']}.{real['vusec']:06d} s (0: none)", fields)


# sigchld-guard: a SIGCHLD handler that must never run. Its disposition is no state to
# damage either: the guest installs it again flat out.

@damage("sigchld-guard-blocked", "sigchld-guard",
        "SIGCHLD blocked (the guest re-installs its handler without end but never touches its mask), "
        "so that a SIGCHLD could no longer reach the handler",
        r"SIGCHLD is blocked")
def sigchld_guard_blocked(images):
    return block_signal(images, images.root()["pid"], "SIGCHLD")


# thread-own-stack: threads on a 1 MiB stack the program mapped itself.

STACK_SIZE = 0x100000
PROT_READ_WRITE = 3


@damage("thread-own-stack-stack", "thread-own-stack",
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


# atfork-thread: the forked child's second thread, started by a fork handler.

@damage("atfork-thread-thread-dropped", "atfork-thread",
        "the child's sleeping thread, started by the library's fork handler, dropped",
        r"the child has 1 thread, had 2|child has 1 thread\(s\), expected 2")
def atfork_thread_thread_dropped(images):
    child = images.only_child()
    others = [tid for tid in child["threads"] if tid != child["pid"]]
    if len(others) != 1:
        raise DamageError(f"the child runs {len(others)} threads besides its main one, not one")
    index = images.processes().index(child)
    position = child["threads"].index(others[0])
    fields = [f"pstree.img/{index}/threads/{i}" for i in range(position, len(child["threads"]))]
    child["threads"].remove(others[0])
    images.remove(f"core-{others[0]}.img")
    return f"child {child['pid']}: thread {others[0]} dropped", fields + [f"core-{others[0]}.img"]


# tick-slow, tick-fast: a count that lives only in memory: in main's ebx, saved on the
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


for _guest in ("tick-slow", "tick-fast"):
    damage(f"{_guest}-count", _guest,
           f"the count in memory (main's ebx, where the dump holds it) moved by {COUNT_JUMP}",
           r"count went from")(damage_count)


# libcell, libctor: twin libraries with the same exported names, each loaded on its own.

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


for _guest, _first, _second in (("libcell", "libcell-a.so", "libcell-b.so"),
                                ("libctor", "libctor-a.so", "libctor-b.so")):
    damage(f"{_guest}-twin-swap", _guest,
           f"{_second}'s mappings backed by {_first}'s file: calls of the second twin run the first "
           "twin's code",
           rf"{re.escape(_second)}; now [^;]*{re.escape(_first)}|wrong twin")(swap_twin(_first, _second))
