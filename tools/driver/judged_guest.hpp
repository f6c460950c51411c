// A guest (or a second copy of one) and its judge: what the guest writes is handed to the
// judge as it arrives, and its processes' facts as the judge is to see them. guest-init
// reaps every process of the namespace, so processes that entered it from outside (a
// checkpointer's, ending after the restart returned) are reported too: only the end of a
// process once seen as the guest's counts, and what ended before a restore belongs to the
// life before it.
#pragma once

#include <functional>
#include <string>

#include "guest.hpp"
#include "judges/judge.hpp"

namespace driver {

class JudgedGuest {
 public:
  // What the guest wrote since the last look, on its output and its error channel.
  struct Heard {
    std::string output;
    std::string errors;
  };
  // Called with each piece the judge hears, for whoever else must hear it too.
  using Listener = std::function<void(const Heard&)>;
  // Applied to the facts before the ends are added: the processes that count as the
  // guest's (all of them, when not given).
  using Admit = std::function<void(suite::judges::Facts&)>;

  JudgedGuest(suite::Guest& guest, suite::judges::Judge& judge, Listener listener = {}, Admit admit = {})
      : guest_(guest), judge_(judge), listener_(std::move(listener)), admit_(std::move(admit)) {}

  // Hands the judge what has arrived since the last call. The guest keeps nothing it has
  // handed over, so a flat-out guest's output is held only as long as it takes to judge it.
  void pump();
  // Hands the judge what the guest wrote, taken from it by another (an adapter).
  void hear(const Heard& heard);
  // The guest's facts now, without the judge hearing them. `withMain`: the main process's
  // own end counts (false once a restore has brought new processes and the old main
  // process's end belongs to the life before).
  suite::judges::Facts facts(bool withMain = true);
  // The facts now, handed to the judge after what the guest wrote before them, so that
  // what a process wrote before it ended comes before its end.
  suite::judges::Facts observe(bool withMain = true);
  // The guest is back from a checkpoint: what ended so far belongs to the life before.
  void restored();

  suite::Guest& guest() { return guest_; }
  suite::judges::Judge& judge() { return judge_; }

 private:
  suite::Guest& guest_;
  suite::judges::Judge& judge_;
  Listener listener_;
  Admit admit_;
  suite::judges::OrphanEnds ends_;
};

}  // namespace driver
