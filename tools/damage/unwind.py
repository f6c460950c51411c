"""Walks the stack of a dumped thread, frame by frame, with the call-frame information
(.eh_frame) of the files its code is mapped from, to find where a function's register
lives at the moment of the dump: still in the thread's saved registers, or in the stack
slot where a function it called saved it before using the register itself."""

import functools

from elftools.dwarf.callframe import FDE, RegisterRule
from elftools.elf.elffile import ELFFile

from images import DamageError

# The x86-64 registers by their DWARF numbers, as criu names them in a core image; 16 is
# the return address.
DWARF_REGISTERS = ["ax", "dx", "cx", "bx", "si", "di", "bp", "sp",
                   "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]
RETURN_ADDRESS = 16
SP = DWARF_REGISTERS.index("sp")
MAX_FRAMES = 64


class ElfFile:
    """One mapped file's loaded segments, function symbols and call-frame information."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                elf = ELFFile(f)
                self.loads = [(s["p_offset"], s["p_filesz"], s["p_vaddr"])
                              for s in elf.iter_segments() if s["p_type"] == "PT_LOAD"]
                self.functions = {}
                symbols = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
                for symbol in symbols.iter_symbols() if symbols else []:
                    if symbol["st_info"]["type"] == "STT_FUNC" and symbol["st_size"]:
                        self.functions[symbol.name] = (symbol["st_value"], symbol["st_size"])
                dwarf = elf.get_dwarf_info()
                entries = dwarf.EH_CFI_entries() if dwarf.has_EH_CFI() else []
                self.fdes = [e for e in entries if isinstance(e, FDE)]
        except OSError as error:
            raise DamageError(f"cannot read {path}: {error.strerror}") from error

    def address_of(self, offset):
        """The ELF address that a file offset is loaded at."""
        for file_offset, size, address in self.loads:
            if file_offset <= offset < file_offset + size:
                return offset - file_offset + address
        raise DamageError(f"offset {offset:#x} of {self.path} is in no loaded segment")

    def code_of(self, function):
        """The bytes of a function's code."""
        start, size = self.functions[function]
        for file_offset, length, address in self.loads:
            if address <= start < address + length:
                with open(self.path, "rb") as f:
                    f.seek(start - address + file_offset)
                    return f.read(size)
        raise DamageError(f"{function} of {self.path} is in no loaded segment")

    def function_at(self, address):
        for name, (start, size) in self.functions.items():
            if start <= address < start + size:
                return name
        return None

    def rule_at(self, address):
        """The call-frame row in force at an ELF address."""
        for fde in self.fdes:
            start = fde.header["initial_location"]
            if start <= address < start + fde.header["address_range"]:
                row = None
                for candidate in fde.get_decoded().table:
                    if candidate["pc"] > address:
                        break
                    row = candidate
                return row
        raise DamageError(f"{self.path} has no call-frame information for {address:#x}")


@functools.lru_cache(maxsize=None)
def elf_file(path):
    return ElfFile(path)


class Frame:
    """A frame of the walk: where its code is (the file, and the ELF address of the
    instruction it runs, or for a caller of the call it is in), the values of the
    registers there, and for each register that a callee saved, the stack address that
    holds it (a register missing from `saved_at` is still in the thread's saved
    registers)."""

    def __init__(self, ip, values, saved_at, elf, address, file_id):
        self.ip = ip
        self.values = values
        self.saved_at = saved_at
        self.elf = elf
        self.address = address
        self.file_id = file_id


class Stack:
    """The walk over a dumped thread's stack."""

    def __init__(self, images, pid, tid):
        self.images = images
        self.memory = images.memory(pid)
        mm = images.mm(pid)
        self.vmas = mm["vmas"]
        self.exe_file_id = mm["exe_file_id"]
        self.registers = images.core(tid)["thread_info"]["gpregs"]

    def _frame(self, ip, values, saved_at, innermost):
        # A caller's return address is past its call: the call itself is one byte back.
        code = ip if innermost else ip - 1
        for vma in self.vmas:
            if vma["start"] <= code < vma["end"]:
                name = self.images.file(vma["shmid"]).get("reg", {}).get("name") if vma["shmid"] else None
                if name is None:
                    raise DamageError(f"the code at {code:#x} is mapped from no regular file")
                elf = elf_file(name)
                address = elf.address_of(vma["pgoff"] + code - vma["start"])
                return Frame(ip, values, saved_at, elf, address, vma["shmid"])
        raise DamageError(f"no mapping holds the code address {code:#x}")

    def frames(self):
        """The frames from the innermost out."""
        values = {name: self.registers[name] for name in DWARF_REGISTERS}
        frame = self._frame(self.registers["ip"], values, {}, innermost=True)
        for _ in range(MAX_FRAMES):
            yield frame
            frame = self._caller(frame)
        raise DamageError(f"the walk found no frame of interest within {MAX_FRAMES} frames")

    def _caller(self, frame):
        row = frame.elf.rule_at(frame.address)
        path = frame.elf.path
        cfa_rule = row["cfa"]
        if cfa_rule.expr is not None:
            raise DamageError(f"{path} computes a frame address by an expression, which the walk does not "
                              "follow")
        cfa = frame.values[DWARF_REGISTERS[cfa_rule.reg]] + cfa_rule.offset
        values = dict(frame.values)
        saved_at = dict(frame.saved_at)
        ip = None
        for number, rule in row.items():
            if number in ("pc", "cfa") or rule.type in (RegisterRule.SAME_VALUE, RegisterRule.UNDEFINED):
                continue
            if rule.type != RegisterRule.OFFSET:
                raise DamageError(f"{path} saves register {number} by a rule the walk does not follow "
                                  f"({rule.type})")
            slot = cfa + rule.arg
            if number == RETURN_ADDRESS:
                ip = self.memory.read_u64(slot)
            elif number < len(DWARF_REGISTERS):
                values[DWARF_REGISTERS[number]] = self.memory.read_u64(slot)
                saved_at[DWARF_REGISTERS[number]] = slot
        if ip is None:
            raise DamageError(f"{path} says nothing of the return address at {frame.address:#x}")
        values["sp"] = cfa
        saved_at.pop("sp", None)
        return self._frame(ip, values, saved_at, innermost=False)

    def frame_in(self, function):
        """The innermost frame running `function` of the program's own file."""
        for frame in self.frames():
            if frame.file_id == self.exe_file_id and frame.elf.function_at(frame.address) == function:
                return frame
        raise DamageError(f"no frame runs {function}")
