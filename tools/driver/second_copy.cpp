#include "second_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "judged_guest.hpp"
#include "states.hpp"

namespace driver {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto factsEvery = 250ms;

}  // namespace

// One copy: its processes, its judge, and what the driver found wrong with it.
struct SecondCopies::Copy {
  explicit Copy(int cycle, RestoreWatch::Limits limits) : cycle(cycle), restore(limits) {}

  int cycle = 0;
  std::optional<suite::Guest> guest;
  std::unique_ptr<suite::judges::Judge> judge;
  // The copy and its judge, once both are there: as for the guest itself, only the end
  // of a process once seen as the copy's counts, not that of a helper the restore left
  // in its namespace.
  std::optional<JudgedGuest> judged;
  std::string fault;  // the restore's failure, or the driver's finding
  bool over = false;  // judged to its end: failed, or finished
  Clock::time_point nextFacts{};
  // Holds the copy to the rule of a restore, as the guest's own run is held.
  RestoreWatch restore;

  bool failed() const { return !fault.empty() || (judge && !judge->verdict().ok); }
  // What the driver found at the restore comes before what the judge found after it.
  std::string reason() const { return fault.empty() && judge ? judge->verdict().reason : fault; }

  // Ends the copy: its processes killed, what they wrote last handed to the judge.
  void end() {
    if (guest) guest->kill();
    if (judged) judged->pump();
    over = true;
  }
};

SecondCopies::SecondCopies(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer, int cycles,
                           RestoreWatch::Limits limits)
    : entry_(entry), checkpointer_(checkpointer), limits_(limits), cycles_(cycles) {}

void SecondCopies::makeComing() {
  if (made_) return;
  made_ = true;
  // A guest checkpointed only when it asks (through the checkpointer's interface) has no
  // copies: those checkpoints are restored in its place.
  if (!checkpointer_.restoresCopies() || !checkpointer_.drawsMoments(entry_) || !entry_.judge) return;
  for (int i = 0; i < cycles_; ++i) {
    if (auto judge = entry_.judge()) coming_.push_back(std::move(judge));
  }
}

void SecondCopies::heard(std::string_view output, std::string_view errors) {
  makeComing();
  for (auto& judge : coming_) {
    if (!output.empty()) judge->feed(output);
    if (!errors.empty()) judge->feedErrors(errors);
  }
}

void SecondCopies::observed(const suite::judges::Facts& facts) {
  makeComing();
  for (auto& judge : coming_) judge->observe(facts);
}

SecondCopies::~SecondCopies() { kill(); }

void SecondCopies::restore(RunContext& run, const suite::Guest& guest, int cycle, bool held, bool savedAsRead,
                           Inspection* inspection) {
  auto copy = std::make_unique<Copy>(cycle, limits_);
  try {
    std::optional<suite::Guest> restored;
    try {
      restored = checkpointer_.restoreCopy(run, guest, cycle);
    } catch (...) {
      // The judge that heard the guest up to this checkpoint goes with it.
      if (!coming_.empty()) coming_.erase(coming_.begin());
      throw;
    }
    if (!restored) return;
    copy->guest.emplace(std::move(*restored));
    copy->judge = nextJudge();
    // The copy carries on from the checkpoint, as a restored guest does.
    copy->judged.emplace(*copy->guest, *copy->judge);
    copy->judged->restored();
    copy->nextFacts = Clock::now();
    copy->restore.restored(cycle, copy->judge->progress(), copy->nextFacts);
    if (inspection) {
      // Saved as the reading before found the tree, and restored stopped: read as saved.
      if ((held || savedAsRead) && cameBackStopped(copy->guest->processes(), std::chrono::seconds(1)))
        inspection->heldStill(cycle, true);
      copy->fault = whileStill(*copy->guest, held, [&] {
        copy->judged->pump();
        return inspection->afterRestore(*copy->guest, cycle, true, *copy->judge);
      });
    }
    // A tree saved stopped, or restored stopped for the inspection, comes back stopped.
    continueRestored(*copy->guest);
  } catch (const std::exception& e) {
    copy->fault = e.what();
    copy->over = true;
    if (copy->guest) copy->guest->kill();
  }
  copies_.push_back(std::move(copy));
}

// The judge of the copy of the checkpoint just taken: the one that has heard the guest up
// to it.
std::unique_ptr<suite::judges::Judge> SecondCopies::nextJudge() {
  makeComing();
  std::unique_ptr<suite::judges::Judge> judge;
  if (!coming_.empty()) {
    judge = std::move(coming_.front());
    coming_.erase(coming_.begin());
  } else if (entry_.judge) {
    judge = entry_.judge();
  }
  if (!judge) throw std::runtime_error("no judge for " + entry_.name);
  return judge;
}

void SecondCopies::watch() {
  for (auto& c : copies_) {
    if (c->over) continue;
    c->guest->readFor(0ms);
    c->judged->pump();
    std::optional<suite::judges::Facts> facts;
    if (Clock::now() >= c->nextFacts) {
      facts = c->judged->observe();
      c->nextFacts = Clock::now() + factsEvery;
    }
    if (c->judge->verdict().ok) {
      auto broken = c->restore.check(c->judge->progress(), facts ? &*facts : nullptr, Clock::now());
      if (broken) c->fault = broken->reason;
    }
    if (c->failed()) c->end();
  }
}

void SecondCopies::finish(const std::atomic<bool>* stop) {
  auto awaiting = [&] {
    return std::find_if(copies_.begin(), copies_.end(),
                        [](const auto& c) { return !c->over && c->restore.awaiting(); });
  };
  // The guest's window is over: only a copy still awaiting its first progress holds the
  // end open.
  RestoreWatch::untilCameBack([] { return false; }, [&] { return awaiting() != copies_.end(); },
                              [&] {
                                watch();
                                if (auto c = awaiting(); c != copies_.end()) (*c)->guest->readFor(20ms);
                                return true;
                              },
                              stop);
  for (auto& c : copies_) {
    if (c->over) continue;
    c->guest->readFor(50ms);
    c->judged->observe();
    c->judge->finish();
    c->end();
  }
}

void SecondCopies::kill() {
  for (auto& c : copies_) {
    if (c->guest) c->guest->kill();
  }
}

std::string SecondCopies::failure() const {
  for (const auto& c : copies_) {
    if (!c->failed()) continue;
    return fmt::format("the restored copy: {} (the copy of checkpoint {})", c->reason(), c->cycle);
  }
  return "";
}

void SecondCopies::record(std::vector<CheckpointRecord>& checkpoints) const {
  for (const auto& c : copies_) {
    for (auto& record : checkpoints) {
      if (record.cycle != c->cycle) continue;
      CheckpointRecord::Copy copy{.restored = c->guest.has_value(), .passed = !c->failed()};
      if (c->failed()) copy.reason = c->reason();
      record.copy = copy;
    }
  }
}

}  // namespace driver
