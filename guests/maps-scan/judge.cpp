// maps-scan prints nothing: a parent and a child read one shared descriptor on
// /proc/self/maps without end, so it is judged by both staying alive, silent and busy,
// and by what it exists for, as the ledger of its processes shows it: fd 3 of each is on
// the parent's maps file, both one open file description, whose offset the ledger's
// comparison holds (where the tree ran on between the reading and the checkpoint, the
// reads moved it: then within the file).
#include <algorithm>

#include "judges/entries.hpp"
#include "judges/silent_judge.hpp"

namespace suite::judges {

namespace {

constexpr int mapsFd = 3;

class MapsScanJudge : public SilentJudge {
 public:
  MapsScanJudge() : SilentJudge("maps-scan", 2, 1) {}

  // The guest's own two processes (a launch's shell holds nothing of it).
  void inspect(const ledger::Ledger& ledger) override {
    const auto own = ownProcesses(ledger);
    if (faulted() || own.size() != 2) return;
    std::vector<const ledger::Descriptor*> shared;
    for (const auto* p : own) {
      auto d = std::find_if(p->descriptors.begin(), p->descriptors.end(),
                            [](const ledger::Descriptor& d) { return d.fd == mapsFd; });
      if (d == p->descriptors.end() || d->kind != ledger::Kind::File || !d->target.ends_with("/maps"))
        return fault(p->label + " holds no fd 3 on a maps file" + afterRestore());
      shared.push_back(&*d);
    }
    if (shared[0]->description != shared[1]->description)
      fault(own[0]->label + "'s fd 3 and " + own[1]->label + "'s fd 3 are two open file descriptions" +
            afterRestore() + ", not one");
  }
};

}  // namespace

GuestEntry mapsScanEntry() {
  using namespace std::chrono_literals;
  return {.name = "maps-scan",
          .description = "one descriptor on /proc/self/maps, its offset shared by a parent and child",
          .program = "maps-scan",
          .window = 3s,
          .minProgress = 4,
          .judge = [] { return std::make_unique<MapsScanJudge>(); },
          // The shared offset moves with every read, within the file: where the tree runs
          // on between the readings (held still from the first to the checkpoint, it must
          // come back exactly where it was).
          .ledger = {.offsetFds = {0, 1, 2, 3}}};
}

}  // namespace suite::judges
