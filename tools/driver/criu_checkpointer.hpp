// The criu adapter: every guest's whole process tree checkpointed and restored through
// CRIU (version 4 or later), found as suite::Criu finds it (see harness/criu.hpp), in one
// of criu's modes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpointer.hpp"
#include "criu.hpp"

namespace driver {

// How the criu adapter checkpoints (--mode):
//  Dump          stops and dumps the tree, which ends it; restores it (the default)
//  PreDump       first `preDumps` pre-dumps while the guest runs, each against the one
//                before, then the dump against the last; restores it
//  Snapshot      each cycle dumps leaving the guest running, memory tracked, against the
//                cycle before; the last cycle ends it and restores the end of the chain
//  LeaveRunning  dumps leaving the guest running, which is judged on to its end, and
//                restores each dump as a second copy beside it (restoreCopy)
//  PageServer    the dump sends its pages to a criu page-server on 127.0.0.1, whose
//                image directory the restore runs from
//  LazyPages     the restore brings pages back on demand from a criu lazy-pages
// PreDump and Snapshot need a kernel that tracks memory changes.
enum class CriuMode { Dump, PreDump, Snapshot, LeaveRunning, PageServer, LazyPages };

// The names --mode takes ("dump", "pre-dump", ...), in the order of CriuMode.
const std::vector<std::string>& criuModes();
const std::string& nameOf(CriuMode mode);
std::optional<CriuMode> criuModeNamed(std::string_view name);
// Empty when `criu` can checkpoint in `mode` on this kernel, else why not.
std::string criuModeMissing(const suite::Criu& criu, CriuMode mode);

// The names --platform-workaround takes, in the order of suite::Criu::Workaround.
const std::vector<std::string>& criuWorkarounds();
std::optional<suite::Criu::Workaround> criuWorkaroundNamed(std::string_view name);

// What the criu adapter's own options ask for.
struct CriuSettings {
  CriuMode mode = CriuMode::Dump;
  int preDumps = 2;  // in CriuMode::PreDump
  // How far the preflight may get around a fault of the platform (see suite::Criu::ready).
  suite::Criu::Workaround workaround = suite::Criu::Workaround::Auto;
  // criu's own options for the guests' dumps and restores (criu_options.hpp); the
  // preflight's probe proves criu without them, as without the fault.
  suite::Criu::ExtraOptions options;
  // The fault criu injects into itself in every guest's cycles (--fault), if any;
  // the probe runs without it.
  std::optional<int> fault;
};

// Throws CheckpointerUnavailable when no usable criu is found, or when the mode is not
// available on this kernel (saying why). Each criu run takes at most `setup.timeout`
// (its version probe the shorter of that and 10 s) and is killed once `setup.interrupt`
// is set.
std::unique_ptr<Checkpointer> makeCriu(const AdapterSetup& setup = {}, const CriuSettings& settings = {});

}  // namespace driver
