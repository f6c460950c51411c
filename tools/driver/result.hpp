// What a guest's run came to, as one kind decided where the run is judged (the runner),
// and the words each report gives that kind. Every reader (the verdict line, the table,
// JSON, JUnit, the results page, a comparison, a rerun, the expected verdicts) takes the
// kind from here and works out nothing of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace driver {

enum class VerdictKind {
  Pass,
  Fail,
  // A failure the run's expected verdicts list (what is lost goes with it).
  KnownFailure,
  // It passed its judge, but no checkpoint was taken although the checkpointer takes them.
  NotCheckpointed,
  // Its checkpoints were aimed at a state it never reached within its window.
  NotReached,
};

// The words of a kind, in each report that names it.
struct VerdictWords {
  VerdictKind kind;
  std::string_view json;   // JSON's "verdict"
  std::string_view line;   // the verdict line printed as each guest ends
  std::string_view table;  // the summary table's verdict column
  std::string_view page;   // the results page's cells
};
const VerdictWords& wordsOf(VerdictKind kind);
// The kind JSON's "verdict" names (a known failure reads as "fail"); none for a word that
// names none.
std::optional<VerdictKind> kindOfJsonWord(std::string_view word);

// Where a run's checkpoints were aimed (run --at): at any moment, drawn at random (the
// default); at every state each guest reaches (a run of "--at all", of which each result
// is aimed at one state); or at one named state ("sleep").
class CheckpointAim {
 public:
  CheckpointAim() = default;
  // The aim a word of --at names, as the reports write it: "any" (or nothing, as results
  // written before aims were kept say), "all" or a state's name.
  CheckpointAim(const char* word) : CheckpointAim(std::string_view(word)) {}
  CheckpointAim(const std::string& word) : CheckpointAim(std::string_view(word)) {}
  explicit CheckpointAim(std::string_view word);

  bool anyMoment() const { return kind_ == Kind::AnyMoment; }
  bool everyState() const { return kind_ == Kind::EveryState; }
  // The state named; "" for any moment or every state.
  const std::string& state() const { return state_; }
  // The word of --at: "any", "all" or the state's name.
  std::string word() const;
  // Whether a run aimed so makes results aimed at `aim`: the same, or every state and a
  // named one.
  bool covers(const CheckpointAim& aim) const {
    return *this == aim || (everyState() && !aim.state().empty());
  }

  auto operator<=>(const CheckpointAim&) const = default;
  bool operator==(const CheckpointAim&) const = default;

 private:
  enum class Kind { AnyMoment, EveryState, State };
  Kind kind_ = Kind::AnyMoment;
  std::string state_;
};

// The guests known to fail, each with what is lost (from the expected verdicts).
using KnownFailures = std::map<std::string, std::string>;

}  // namespace driver
