// The link rules of every deliverable, read from its ELF file: kind, needed libraries and
// their order, search paths, SONAME, symbolic binding, exports, load-time constructors
// and weak references to the checkpointer's interface.
#include <fcntl.h>
#include <gelf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest.hpp"

namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// Holds copies of strings, not pointers into libelf's buffers, so the facts stay usable after the
// ElfFile they came from is destroyed.
struct ElfFacts {
  bool sharedObject = false;  // ET_DYN
  bool interpreter = false;   // has PT_INTERP
  std::vector<std::string> needed;
  std::optional<std::string> soname;
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
  // Set by either encoding of the same request: a DT_SYMBOLIC entry or the DF_SYMBOLIC bit in
  // DT_FLAGS.
  bool symbolic = false;
  std::set<std::string> exportedFunctions;
  std::set<std::string> exportedData;
  // Filled from the dynamic symbol table alone, since those are the references the loader
  // resolves.
  std::set<std::string> weakUndefined;
  std::vector<std::string> constructors;  // the object's own initialisers, by name
};

// Symbols every linked object carries, whatever its source.
const std::set<std::string> kLinkerSymbols = {
    "_init",        "_fini",      "_edata",       "_end",     "__bss_start",          "_IO_stdin_used",
    "__data_start", "data_start", "__dso_handle", "_DYNAMIC", "_GLOBAL_OFFSET_TABLE_"};

// The C runtime's own initialiser, present in every object.
const std::set<std::string> kRuntimeInitialisers = {"frame_dummy"};

// Owns the descriptor and the libelf handle, hence no copying. Check ok() before calling facts(),
// which uses the handle without testing it. Call facts() once per object: the mutable members it
// fills are never cleared.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    // libelf requires this handshake before any other call; without it elf_begin fails.
    elf_version(EV_CURRENT);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If open or elf_begin fails, elf_ stays null, and ok() reports that instead of the
    // constructor throwing.
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
  }
  ~ElfFile() {
    // The handle goes first because libelf may still use the descriptor until elf_end.
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The kind check matters because elf_begin also accepts a readable file that is not ELF, giving
  // a handle of another kind.
  bool ok() const { return elf_ != nullptr && elf_kind(elf_) == ELF_K_ELF; }

  ElfFacts facts() const {
    ElfFacts f;
    GElf_Ehdr header;
    gelf_getehdr(elf_, &header);
    // ET_DYN covers both shared libraries and position-independent programs, so this flag cannot
    // tell them apart; PT_INTERP below does.
    f.sharedObject = header.e_type == ET_DYN;
    size_t count = 0;
    elf_getphdrnum(elf_, &count);
    for (size_t i = 0; i < count; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf_, static_cast<int>(i), &ph) && ph.p_type == PT_INTERP) f.interpreter = true;
    }
    // The order of these steps matters. readDynamic records where the initialiser array lies, and
    // readCopyRelocations collects the addresses that readSymbols must leave out of the exports.
    // readSymbols then builds the address-to-name map that readConstructors looks up.
    readDynamic(f);
    readCopyRelocations();
    readSymbols(f);
    readConstructors(f);
    return f;
  }

 private:
  template <typename Visit>
  void forEachSection(Visit visit) const {
    // Starting from null yields the first section after the reserved entry at index 0.
    for (Elf_Scn* scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh)) visit(scn, sh);
    }
  }

  void readDynamic(ElfFacts& f) const {
    forEachSection([&](Elf_Scn* scn, const GElf_Shdr& sh) {
      if (sh.sh_type != SHT_DYNAMIC) return;
      Elf_Data* data = elf_getdata(scn, nullptr);
      // The entry count comes from the section size: 496 bytes of 16-byte entries give 31 rounds.
      // Padding DT_NULL entries at the end fall through to the default case.
      for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Dyn dyn;
        if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) continue;
        // A lambda, so the string lookup runs only for tags whose value is an offset into the
        // linked string table; for other tags the value is an address, a size or flag bits.
        auto text = [&] { return std::string(elf_strptr(elf_, sh.sh_link, dyn.d_un.d_val)); };
        switch (dyn.d_tag) {
          case DT_NEEDED:
            // Appending keeps the file's order, which is the order the loader uses and which the
            // tests compare.
            f.needed.push_back(text());
            break;
          case DT_SONAME:
            f.soname = text();
            break;
          case DT_RPATH:
            f.rpath = text();
            break;
          case DT_RUNPATH:
            f.runpath = text();
            break;
          case DT_SYMBOLIC:
            f.symbolic = true;
            break;
          case DT_FLAGS:
            // Tests one bit among several: a value of 0xA, DF_SYMBOLIC (0x2) with DF_BIND_NOW
            // (0x8), still counts.
            if (dyn.d_un.d_val & DF_SYMBOLIC) f.symbolic = true;
            break;
          case DT_INIT_ARRAY:
            // A virtual address, not a file offset; readConstructors compares it with relocation
            // offsets, which are virtual addresses too.
            initArray_ = dyn.d_un.d_ptr;
            break;
          case DT_INIT_ARRAYSZ:
            initArraySize_ = dyn.d_un.d_val;
            break;
          default:
            break;
        }
      }
    });
  }

  // Reads both symbol tables for different ends. Each contributes defined functions to the address
  // map, so static functions found only in SHT_SYMTAB can be named as constructors; exports and
  // weak references come from SHT_DYNSYM alone.
  void readSymbols(ElfFacts& f) const {
    forEachSection([&](Elf_Scn* scn, const GElf_Shdr& sh) {
      if (sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_SYMTAB) return;
      Elf_Data* data = elf_getdata(scn, nullptr);
      for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
        std::string name = elf_strptr(elf_, sh.sh_link, sym.st_name);
        if (name.empty()) continue;
        int type = GELF_ST_TYPE(sym.st_info);
        if (type == STT_FUNC && sym.st_shndx != SHN_UNDEF) {
          // A multimap, because one address can have several names, and an exported function
          // usually appears in both tables.
          functionsByAddress_.emplace(sym.st_value, name);
        }
        if (sh.sh_type != SHT_DYNSYM) continue;
        int bind = GELF_ST_BIND(sym.st_info);
        // STB_GNU_UNIQUE is counted as global because the loader binds other objects to such
        // symbols as well.
        bool global = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
        if (sym.st_shndx == SHN_UNDEF) {
          if (bind == STB_WEAK) f.weakUndefined.insert(name);
          continue;
        }
        if (!global || GELF_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || kLinkerSymbols.count(name))
          continue;
        // A copy-relocated variable of a library (stdout) lives in the program, but it is
        // the library's symbol, not the program's own.
        if (copied_.count(sym.st_value)) continue;
        // Symbols of any other type, such as STT_NOTYPE, enter neither export set.
        if (type == STT_FUNC || type == STT_GNU_IFUNC) {
          f.exportedFunctions.insert(name);
        } else if (type == STT_OBJECT || type == STT_TLS || type == STT_COMMON) {
          f.exportedData.insert(name);
        }
      }
    });
  }

  // A copy relocation's offset is the address in the program where the library's variable is
  // placed, and the program's dynamic symbol for it has the same value. With stdout copied to
  // 0x4040, 0x4040 enters copied_ and readSymbols skips the symbol found there.
  void readCopyRelocations() const {
    forEachSection([&](Elf_Scn* scn, const GElf_Shdr& sh) {
      if (sh.sh_type != SHT_RELA) return;
      Elf_Data* data = elf_getdata(scn, nullptr);
      for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Rela rela;
        if (gelf_getrela(data, static_cast<int>(i), &rela) && GELF_R_TYPE(rela.r_info) == R_X86_64_COPY) {
          copied_.insert(rela.r_offset);
        }
      }
    });
  }

  // The entries of the initialiser array are relocated at load time: their targets are
  // the addends of the dynamic relocations that point into the array. An entry naming an
  // exported function goes through that function's dynamic symbol (the loader binds it
  // like any other reference), so its target is the symbol's value plus the addend.
  void readConstructors(ElfFacts& f) const {
    // Without a DT_INIT_ARRAYSZ entry the size stays 0, and the constructor list stays empty.
    if (initArraySize_ == 0) return;
    std::map<GElf_Addr, GElf_Addr> slots;
    forEachSection([&](Elf_Scn* scn, const GElf_Shdr& sh) {
      // First seeds each slot, keyed by its virtual address, with the value stored in the file.
      // The relocation pass below overwrites it, and a slot that no handled relocation touches
      // keeps the stored value.
      if (sh.sh_type == SHT_INIT_ARRAY && slots.empty()) {
        Elf_Data* data = elf_getdata(scn, nullptr);
        // Entries are 8 bytes, as on x86-64. The bound leaves out a partial tail: with 20 bytes,
        // offsets 0 and 8 are read and 16 is not.
        for (size_t off = 0; off + 8 <= data->d_size; off += 8) {
          GElf_Addr value;
          memcpy(&value, static_cast<const char*>(data->d_buf) + off, 8);
          slots[sh.sh_addr + off] = value;
        }
      }
    });
    forEachSection([&](Elf_Scn* scn, const GElf_Shdr& sh) {
      if (sh.sh_type != SHT_RELA) return;
      Elf_Data* data = elf_getdata(scn, nullptr);
      for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Rela rela;
        if (!gelf_getrela(data, static_cast<int>(i), &rela)) continue;
        // Half-open range: for an array at 0x3de8 of 16 bytes, offsets 0x3de8 and 0x3df0 pass and
        // 0x3df8 does not.
        if (rela.r_offset < initArray_ || rela.r_offset >= initArray_ + initArraySize_) continue;
        if (GELF_R_TYPE(rela.r_info) == R_X86_64_RELATIVE) {
          // The loader would add the load base to the addend. Leaving the base out gives an
          // address comparable with st_value, the key of functionsByAddress_.
          slots[rela.r_offset] = static_cast<GElf_Addr>(rela.r_addend);
        } else if (GELF_R_TYPE(rela.r_info) == R_X86_64_64) {
          // The relocation section's sh_link gives the symbol table that its symbol indexes refer
          // to. A symbol valued 0x1139 with addend 0 makes the target 0x1139; an undefined symbol
          // has no address here, so the slot is left as it was.
          GElf_Sym sym;
          Elf_Data* symbols = elf_getdata(elf_getscn(elf_, sh.sh_link), nullptr);
          if (gelf_getsym(symbols, static_cast<int>(GELF_R_SYM(rela.r_info)), &sym) &&
              sym.st_shndx != SHN_UNDEF) {
            slots[rela.r_offset] = sym.st_value + static_cast<GElf_Addr>(rela.r_addend);
          }
        }
      }
    });
    // The map iterates by ascending address, so names come out in array order, the order in which
    // the loader runs them.
    for (auto [slot, target] : slots) {
      auto found = functionsByAddress_.find(target);
      std::string name =
          found != functionsByAddress_.end() ? found->second : "function at " + std::to_string(target);
      // A target with no known symbol is kept under its decimal address, 0x1139 as "function at
      // 4409", so an unexpected initialiser fails the comparison instead of vanishing. The
      // runtime's initialiser is recognised by name, which needs its symbol to be present in the
      // file.
      if (!kRuntimeInitialisers.count(name)) f.constructors.push_back(name);
    }
  }

  int fd_ = -1;
  Elf* elf_ = nullptr;
  // Working state passed between the steps of facts(), mutable because those steps are const.
  // Concurrent calls on one object would race on it.
  mutable GElf_Addr initArray_ = 0;
  mutable GElf_Xword initArraySize_ = 0;
  mutable std::multimap<GElf_Addr, std::string> functionsByAddress_;
  mutable std::set<GElf_Addr> copied_;
};

enum class Kind { Program, Library };

// The table fills this by position, so reordering or inserting fields changes what the rows mean.
struct Row {
  const char* name;
  Kind kind;
  std::vector<std::string> needed;  // in order
  // Functions only; the table has no column for data because no deliverable may export any.
  std::set<std::string> exports;
  std::vector<std::string> constructors;
  bool checkpointInterface = false;  // weak references to the checkpointer's interface
};

const std::vector<std::string> kLibc = {"libc.so.6"};
// The order is part of the rule: libpthread must come before libc, and the reverse fails the test.
const std::vector<std::string> kThreads = {"libpthread.so.0", "libc.so.6"};
const std::set<std::string> kInterface = {"velto_is_enabled", "velto_get_generation", "velto_checkpoint"};

const Row kRows[] = {
    {"tick-slow", Kind::Program, kLibc, {}, {}},
    {"tick-fast", Kind::Program, kLibc, {}, {}},
    {"pty-echo", Kind::Program, kLibc, {}, {}},
    {"shm-pingpong", Kind::Program, kLibc, {}, {}},
    {"msgq-pingpong", Kind::Program, kLibc, {}, {}},
    {"mapped-counter", Kind::Program, kLibc, {}, {}},
    {"pair-drain", Kind::Program, kLibc, {}, {}},
    {"pair-records", Kind::Program, kLibc, {}, {}},
    {"popen-relay", Kind::Program, kLibc, {}, {}},
    {"maps-scan", Kind::Program, kLibc, {}, {}},
    {"signal-storm", Kind::Program, kThreads, {}, {}},
    {"reexec-signal", Kind::Program, kThreads, {}, {}},
    {"sigchld-guard", Kind::Program, kLibc, {}, {}},
    {"thread-own-stack", Kind::Program, kThreads, {}, {}},
    {"atfork-echo", Kind::Program, {"libatfork-echo.so", "libpthread.so.0", "libc.so.6"}, {}, {}},
    {"libatfork-echo.so",
     Kind::Library,
     kLibc,
     {"myconstructor", "prepare", "parent", "child", "foo"},
     {"myconstructor"}},
    {"atfork-thread",
     Kind::Program,
     {"libatfork-thread.so", "libpthread.so.0", "libc.so.6"},
     {"busy_loop"},
     {}},
    {"libatfork-thread.so",
     Kind::Library,
     kLibc,
     {"myconstructor", "busy_loop", "prepare", "parent", "child", "foo"},
     {"myconstructor"}},
    {"ckpt-request", Kind::Program, kLibc, {}, {}, true},
    {"libckpt-request.so", Kind::Library, kLibc, {"main"}, {}, true},
    {"libcell-a.so", Kind::Library, kLibc, {"fnc"}, {}},
    {"libcell-b.so", Kind::Library, kLibc, {"fnc"}, {}},
    {"libctor-a.so", Kind::Library, kLibc, {"fnc", "print_constructor"}, {}},
    {"libctor-b.so", Kind::Library, kLibc, {"fnc", "print_constructor"}, {}},
};

// The file name of a deliverable or helper target.
std::string fileName(const std::string& target) {
  // Tests for the prefix, so "libcell-a" becomes "libcell-a.so" and "tick-slow" stays as it is.
  // Expects a target name without the suffix, which would otherwise be doubled.
  return target.rfind("lib", 0) == 0 ? target + ".so" : target;
}

// The deliverables the build defines, as file names; the file is written at configure
// time, so a missing one is a broken build.
std::set<std::string> definedDeliverables() {
  std::set<std::string> names;
  std::ifstream in(SUITE_DELIVERABLES_FILE);
  // ADD_FAILURE rather than an ASSERT macro, which would need a function returning void. The test
  // is marked failed and the function goes on to return an empty set.
  if (!in) ADD_FAILURE() << "cannot read " << SUITE_DELIVERABLES_FILE;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(fileName(line));
  }
  return names;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it, a failing parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class LinkRules : public testing::TestWithParam<Row> {};

TEST_P(LinkRules, MatchTheTable) {
  const Row& row = GetParam();
  ASSERT_TRUE(definedDeliverables().count(row.name))
      << row.name << " has a row but the build defines no such deliverable";
  std::string path = suite::suiteBinary(row.name);
  ElfFile file(path);
  // An assertion, not an expectation, because facts() must not run on a file that failed to open.
  ASSERT_TRUE(file.ok()) << path << " is missing or not an ELF file";
  ElfFacts f = file.facts();

  EXPECT_TRUE(f.sharedObject) << row.name << ": not a position-independent dynamic object";
  if (row.kind == Kind::Program) {
    EXPECT_TRUE(f.interpreter) << row.name << ": a program needs a program interpreter";
  } else {
    EXPECT_FALSE(f.interpreter) << row.name << ": a library must have no program interpreter";
    EXPECT_FALSE(f.soname) << row.name << ": has SONAME " << f.soname.value_or("");
  }
  // Compares element by element in order, unlike the exports and constructors below, which may
  // come in any order.
  EXPECT_THAT(f.needed, ElementsAreArray(row.needed)) << row.name << ": needed libraries or their order";
  EXPECT_FALSE(f.rpath) << row.name << ": has RPATH " << f.rpath.value_or("");
  EXPECT_FALSE(f.runpath) << row.name << ": has RUNPATH " << f.runpath.value_or("");
  EXPECT_FALSE(f.symbolic) << row.name << ": linked with symbolic binding";
  EXPECT_THAT(f.exportedFunctions, UnorderedElementsAreArray(row.exports))
      << row.name << ": exported functions";
  EXPECT_THAT(f.exportedData, IsEmpty()) << row.name << ": exports data";
  EXPECT_THAT(f.constructors, UnorderedElementsAreArray(row.constructors))
      << row.name << ": load-time constructors";

  std::set<std::string> interfaceRefs;
  for (auto& name : f.weakUndefined) {
    // Collects by prefix rather than by known name, so an extra or misspelt velto_ reference also
    // breaks the match. A strong reference never enters weakUndefined, so in a row that expects
    // the interface it shows up as missing.
    if (name.rfind("velto_", 0) == 0) interfaceRefs.insert(name);
  }
  if (row.checkpointInterface) {
    EXPECT_THAT(interfaceRefs, UnorderedElementsAreArray(kInterface))
        << row.name << ": the checkpointer's interface must be weak undefined references";
  } else {
    EXPECT_THAT(interfaceRefs, IsEmpty()) << row.name << ": refers to the checkpointer's interface";
  }
}

INSTANTIATE_TEST_SUITE_P(Deliverables, LinkRules, testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest allows only letters, digits and underscores in these names, so "libcell-a.so"
  // becomes "libcell_a_so". Two rows differing only in punctuation would collide. The cast keeps a
  // negative char from reaching isalnum, where it is undefined behaviour.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The reverse of the check at the top of MatchTheTable: that one catches a row without a
// deliverable, this one a deliverable without a row.
TEST(LinkRulesTable, CoversEveryDefinedDeliverable) {
  std::set<std::string> rows;
  for (const Row& row : kRows) rows.insert(row.name);
  for (const auto& name : definedDeliverables())
    EXPECT_TRUE(rows.count(name)) << name << " has no row in the table";
}

// The test builds of guests (helpers such as tick-fast-near-wrap), each next to its
// guest: same kind, needed libraries in the same order, no search path of its own, the
// same exports, constructors and weak references.
TEST(LinkRulesVariants, LinkAsTheirGuestsDo) {
  std::ifstream in(SUITE_VARIANTS_FILE);
  ASSERT_TRUE(in) << "cannot read " << SUITE_VARIANTS_FILE;
  int variants = 0;
  for (std::string line; std::getline(in, line);) {
    // Each entry reads variant=guest: "tick-fast-near-wrap=tick-fast" splits at index 19. Lines
    // without an equals sign are skipped and not counted.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    ++variants;
    const std::string variant = line.substr(0, eq);
    const std::string guest = line.substr(eq + 1);
    // The two binaries come from different lookups, helperBinary for the variant and suiteBinary
    // for the guest, but both names go through fileName so that libraries gain their suffix.
    ElfFile variantFile(suite::helperBinary(fileName(variant)));
    ElfFile guestFile(suite::suiteBinary(fileName(guest)));
    ASSERT_TRUE(variantFile.ok()) << variant << " is missing or not an ELF file";
    ASSERT_TRUE(guestFile.ok()) << guest << " is missing or not an ELF file";
    const ElfFacts v = variantFile.facts();
    const ElfFacts g = guestFile.facts();
    EXPECT_EQ(v.sharedObject, g.sharedObject) << variant << " and " << guest << ": kind of object";
    EXPECT_EQ(v.interpreter, g.interpreter) << variant << " and " << guest << ": program interpreter";
    EXPECT_EQ(v.needed, g.needed) << variant << " and " << guest << ": needed libraries or their order";
    // Search paths are required to be absent, not merely equal to the guest's, so a path shared by
    // both still fails.
    EXPECT_FALSE(v.rpath) << variant << ": has RPATH " << v.rpath.value_or("");
    EXPECT_FALSE(v.runpath) << variant << ": has RUNPATH " << v.runpath.value_or("");
    EXPECT_EQ(v.soname, g.soname) << variant << " and " << guest << ": SONAME";
    EXPECT_EQ(v.symbolic, g.symbolic) << variant << " and " << guest << ": symbolic binding";
    EXPECT_EQ(v.exportedFunctions, g.exportedFunctions)
        << variant << " and " << guest << ": exported functions";
    EXPECT_EQ(v.exportedData, g.exportedData) << variant << " and " << guest << ": exported data";
    // A plain vector comparison, so here the order of constructors counts too. An initialiser
    // without a symbol is named by its address and matches only if both files place it at the same
    // one.
    EXPECT_EQ(v.constructors, g.constructors) << variant << " and " << guest << ": load-time constructors";
    EXPECT_EQ(v.weakUndefined, g.weakUndefined) << variant << " and " << guest << ": weak references";
  }
  // Without this, an empty or malformed list would let the test pass having compared nothing.
  EXPECT_GT(variants, 0) << SUITE_VARIANTS_FILE << " lists no test build of a guest";
}

}  // namespace
