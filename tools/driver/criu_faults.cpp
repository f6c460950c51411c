/*
 * Holds the table of faults criu can inject into itself and answers what each one means for a
 * checkpoint cycle. A code is turned into its table entry by a linear lookup, and that entry's
 * kind then decides two things: which criu steps the code is injected into, and which exception a
 * failed step is thrown as. The table is built once and never changed, so entries are passed
 * around as plain pointers into it, with null standing for no fault.
 */
#include "criu_faults.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace driver {

std::string CriuFault::label() const { return fmt::format("fault {} ({})", code, name); }

// The table row for this fault uses the same constant, so the comparison and the row cannot drift
// apart.
bool CriuFault::goesWithoutBreakpoints() const { return code == suite::Criu::kNoBreakpointsCode; }

const std::string& oneFaultCode() {
  static const std::string words = "criu takes one fault code";
  return words;
}

// Designated initializers leave the members not named at their defaults, so each return lists only
// the steps the code goes to.
suite::Criu::Fault CriuFault::injection() const {
  // There is no default case: a kind added to the enum without a case here would drop to the last
  // return and be injected into every step.
  switch (kind) {
    case Kind::FailsDump:
      return {.code = code, .dumps = true};
    case Kind::FailsRestore:
      return {.code = code, .restores = true};
    case Kind::OtherPath:
    case Kind::Lossy:
      break;
  }
  // Fault 134 comes here as well, so it is set for restores and services too, although its
  // description speaks only of the dump.
  return {.code = code, .dumps = true, .restores = true, .services = true};
}

// The step text only words the message, while kind alone decides how the failure is classed, so a
// caller must pass the two in agreement.
void throwFailed(const std::string& step, const std::string& why, const CriuFault* fault,
                 suite::Criu::Step kind) {
  // The null test has to come first, as a run without a fault passes null. A fault aimed elsewhere
  // is left out of the message: fault 3 is set for dumps only, so a restore that fails in the same
  // run is reported without it.
  if (!fault || !fault->injection().aimsAt(kind))
    throw CheckpointError(fmt::format("{} failed: {}", step, why));
  std::string text = fmt::format("{} failed under {}: {}", step, fault->label(), why);
  // Only a fault meant to fail the dump counts as an expected failure. A dump that fails under
  // fault 129, which should merely take another path, still ends in the ordinary CheckpointError
  // below.
  if (kind == suite::Criu::Step::Dump && fault->kind == CriuFault::Kind::FailsDump)
    throw InjectedCheckpointFailure(text);
  throw CheckpointError(text);
}

const std::vector<CriuFault>& criuFaults() {
  using Kind = CriuFault::Kind;
  // No criu run of a guest's cycle logs anything of 7, 8 and 136 in these releases, the
  // way the driver runs them (a dump from the guest's init; a restore detached, its tree
  // a sibling of criu): every guest is checkpointed and restored as without them.
  const std::string silent =
      ", as the fault's name says; but criu 4.1.1 and 4.2.1 log no fault under it in any dump or restore "
      "the driver makes, and every guest is checkpointed and restored as without it";
  // Rows are filled by position: code, name, kind, what, notHere, silent. A row that sets silent
  // must therefore give notHere first, as 7, 8 and 136 do. The vector is const and static, so
  // references and pointers to its rows stay valid until the program ends.
  static const std::vector<CriuFault> faults = {
      {1, "dump early", Kind::FailsDump,
       "criu ends itself early in the dump (\"fault: CRIU sudden detach\", then SIGKILL), with the tree "
       "seized"},
      {2, "restore root task only", Kind::FailsRestore,
       "the restore brings back the root task alone and fails (\"fault: Restore root task failure!\")"},
      {3, "dump pages", Kind::FailsDump,
       "the dump fails as it writes the pages (\"fault: Dump VMA pages failure!\")"},
      {4, "restore open link-remap", Kind::FailsRestore,
       "the restore fails where it opens a file saved as a link-remap, an open file that was unlinked "
       "(mapped-counter's: \"fault: Open link-remap failure!\"); a guest without one restores as without it"},
      {5, "parasite connect", Kind::FailsDump,
       "criu cannot reach its code in the tasks (\"Unable to connect a transport socket\"), and the dump "
       "fails"},
      {6, "post restore", Kind::FailsRestore,
       "the restore fails once every task is restored (\"Restoring FAILED.\")"},
      {7, "restore late", Kind::FailsRestore, "a late stage of the restore is to fail" + silent, "", true},
      {8, "restore attach", Kind::FailsRestore, "attaching to the restored tasks is to fail" + silent, "",
       true},
      {127, "vdso trampolines", Kind::OtherPath,
       "the restored tasks reach the vDSO through trampolines instead of its own mapping "
       "(\"Runtime vdso mismatches dumpee, generate proxy\")"},
      {128, "check open handle", Kind::OtherPath,
       "criu's check of open file handles is made to fail; no difference shows in its logs"},
      {129, "no memfd", Kind::OtherPath,
       "criu puts its code into the tasks without a memfd (\"MemFD parasite doesn't work, goto legacy "
       "mmap\")"},
      {suite::Criu::kNoBreakpointsCode, "no breakpoints", Kind::OtherPath,
       "criu takes its code out of a task caught in a system call by tracing the call, not with a hardware "
       "breakpoint (\"Force no-breakpoints restore\"); the way around machines whose breakpoints never fire"},
      {131, "partial pages", Kind::OtherPath,
       "criu's reads of the pages come back partial, for it to read on; no difference shows in its logs"},
      {132, "huge anonymous shmem id", Kind::OtherPath,
       "criu numbers huge anonymous shared memory another way",
       "it concerns anonymous shared mappings in huge pages, which no guest makes: a run under it is a plain "
       "run"},
      {133, "cannot map vdso", Kind::OtherPath,
       "the restore does not map the running kernel's vDSO into the tasks, and keeps the one saved"},
      {134, "corrupt extended registers", Kind::Lossy,
       "a lossy dump: the extended registers of each task (its SSE and AVX state) are saved corrupted "
       "(\"Corrupting xsave for PID\"). What a guest sees: nothing, in this suite; no guest keeps a value in "
       "those registers across the moment of a checkpoint (the C library's string and memory functions use "
       "them within a call), so each task overwrites the garbage before it reads it"},
      {135, "no pagemap scan", Kind::OtherPath,
       "criu finds the pages to dump without this kernel's PAGEMAP_SCAN; no difference shows in its logs"},
      {136, "dump crash", Kind::FailsDump, "the dump is to crash" + silent, "", true},
      {137, "compel interrupt-only mode", Kind::OtherPath,
       "criu's infection code (compel) runs in its interrupt-only mode; no difference shows in its logs"},
      {138, "plugin forced enable", Kind::OtherPath, "criu forces a plugin of its own on (the CUDA plugin)",
       "Debian's criu packages ship no plugin: there is nothing to force on"},
  };
  return faults;
}

const CriuFault* criuFaultOf(int code) {
  // This must stay a reference: with a copy, the pointer returned below would dangle once the
  // function ends.
  const auto& faults = criuFaults();
  auto found = std::find_if(faults.begin(), faults.end(), [&](const CriuFault& f) { return f.code == code; });
  // An unlisted code such as 139 leaves the search at end(), which must not be dereferenced, so it
  // becomes null and callers have to check for that.
  return found == faults.end() ? nullptr : &*found;
}

}  // namespace driver
