// The faults criu can inject into itself (its CRIU_FAULT switch, compiled into the Debian
// builds of 4.1.1 and 4.2.1, which refuse a code above 138), as --fault takes them: each
// code with its name, what it does to a checkpoint, and the steps of a cycle it is aimed
// at. The one list of them (criuFaults()) gives the help of --fault, the words of the
// reports and the refusals of the codes that do not apply here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"
#include "criu.hpp"

namespace driver {

struct CriuFault {
  enum class Kind {
    FailsDump,     // the dump fails; the guest must be left running as it was
    FailsRestore,  // the restore fails, leaving nothing behind
    OtherPath,     // criu takes another way that should work as well: a normal pass
    Lossy,         // the dump completes but saves something wrong (`seen` says what)
  };
  int code = 0;
  std::string name;  // "dump pages"
  Kind kind = Kind::OtherPath;
  // What it does, as criu 4.1.1 and 4.2.1 do it here (and log it), and for a lossy one
  // what a guest sees of it.
  std::string what;
  // Where the fault does not apply to the Debian builds of criu: why (the run is refused).
  std::string notHere;
  // It fires nowhere in these builds' runs as the driver makes them: a run under it is a
  // plain run (and CI runs none).
  bool silent = false;

  // "fault 3 (dump pages)"
  std::string label() const;
  // Whether it can be injected into a criu that runs without hardware breakpoints
  // (suite::Criu::kNoBreakpoints): only running without them can (see oneFaultCode).
  bool goesWithoutBreakpoints() const;
  // The steps of a cycle it is injected into: a dump's fault into dumps and pre-dumps, a
  // restore's into restores; a switch to another way into every criu run of a guest,
  // the page-server and lazy-pages beside them too.
  suite::Criu::Fault injection() const;
};

// A criu step of a guest's cycle that failed, thrown as the adapter reports it: `step`
// ("checkpoint 1", "restart 1") failed, and why; under a fault injected into that step
// of criu ("checkpoint 1 failed under fault 3 (dump pages): ..."), a CheckpointError
// that names the fault, or an InjectedCheckpointFailure where it is a dump's fault that
// failed a dump, as it was meant to.
[[noreturn]] void throwFailed(const std::string& step, const std::string& why, const CriuFault* fault,
                              suite::Criu::Step kind);

// criu takes one fault code (its CRIU_FAULT, which an injected fault's code replaces for
// the steps it is aimed at): a fault cannot go with another code criu must run under, its
// way around this machine's breakpoints or one from the environment. The rule in words,
// for the refusals that say so.
const std::string& oneFaultCode();

// Every code, in order.
const std::vector<CriuFault>& criuFaults();
// The fault of `code`, if criu has one.
const CriuFault* criuFaultOf(int code);

}  // namespace driver
