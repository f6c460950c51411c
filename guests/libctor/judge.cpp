// libctor: the twin libraries libctor-a and libctor-b, announcing themselves through the
// shell, called by twin-host (see harness/judges/twin_host.hpp).
#include "judges/entries.hpp"
#include "judges/twin_host.hpp"

namespace suite::judges {

GuestEntry libctorEntry() {
  using namespace std::chrono_literals;
  return {.name = "libctor",
          .description = "twin libraries libctor-a and libctor-b, announcing themselves through the shell",
          .program = "twin-host",
          .helper = true,
          .args = {"ctor"},
          .needs = {"libctor-a.so", "libctor-b.so"},
          .libraryPath = true,
          .window = 8s,
          .minProgress = 2,
          .judge = [] { return twinHostJudge(true); },
          .states = {"sleep"},
          // Each pass's system() runs a shell: SIGINT and SIGQUIT ignored and SIGCHLD blocked
          // while it waits, every signal blocked until the shell runs, a stack mapped for
          // its start; the shell loads its program (files opened, read and closed).
          .ledger = {.offsetKinds = {ledger::Kind::File},
                     .signalsInFlux = ledger::everySignal(),
                     .mappingsComeAndGo = true,
                     .childrenComeAndGo = true,
                     .descriptorsComeAndGo = {ledger::Kind::File}}};
}

}  // namespace suite::judges
