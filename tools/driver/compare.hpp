// Two results files (as `run --json` and `merge --json` write them) compared verdict by
// verdict: what a new release of a checkpointer, another kernel or another machine fixed
// and broke, guest by guest, in every mode, state and fault both hold.
//
// A verdict is keyed on its guest, mode, state (`at`) and fault (absent: none). Where a
// key is in both files the verdict is still passing, fixed, broken, or still failing for
// the same reason or another; where a run of its mode could not be made in one file
// (its `unavailable`) it is not available there; else it is only in one of the two. Two
// reasons are the same when they say the same words of the same kind of verdict,
// whatever numbers and quoted bytes they hold ("\x00B" where another run had "\x00C").
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"

namespace driver {

// One verdict as a comparison sees it.
struct ComparedVerdict {
  enum class Kind { Pass, Fail, KnownFail, NotCheckpointed, NotReached, NotAvailable };
  Kind kind = Kind::Pass;
  // Why it did not pass; for NotAvailable, why its run could not be made.
  std::string reason;
};
// "pass", "fail", "fail (known)", "not checkpointed", "not reached" or "not available".
std::string verdictText(const ComparedVerdict& verdict);
// The verdict of a guest's result as a comparison sees it: its kind (a failure marked
// known is a known one) and why it did not pass.
ComparedVerdict comparedVerdict(const GuestResult& result);
// Whether two verdicts that are not passes fail for the same reason (see above).
bool sameReason(const ComparedVerdict& a, const ComparedVerdict& b);

// What a verdict is of: a guest, in a mode (empty for a checkpointer that has none), with
// its checkpoints aimed at a state ("any": a random moment), under a fault injected into
// the checkpointer (empty: none).
struct VerdictKey {
  std::string guest;
  std::string mode;
  CheckpointAim at;
  std::string fault;
  bool operator==(const VerdictKey&) const = default;
};
// "pty-echo, dump at sleep", "tick-slow, dump with fault 130".
std::string keyName(const VerdictKey& key);

enum class Change {
  Broken,         // passed, does not now
  Fixed,          // did not pass, does now
  AnotherReason,  // fails in both, for another reason
  SameReason,     // fails in both, for the same reason
  StillPassing,
  NotAvailable,  // its run could not be made in one of the two
  OnlyInOld,
  OnlyInNew,
};
// "broken", "fixed", "still failing, for another reason", ...
std::string changeName(Change change);

struct Row {
  VerdictKey key;
  std::optional<ComparedVerdict> before;  // absent where the old file does not have it
  std::optional<ComparedVerdict> after;
  Change change = Change::StillPassing;
};

// A run of a mode (aimed at a state, under a fault) in each file: whether it is there, and
// why it could not be made where it could not.
struct RunRow {
  std::string mode;
  CheckpointAim at;  // where its checkpoints were aimed (--at): any moment, every state or one
  std::string fault;
  std::optional<std::string> before;  // "" where it ran, the reason where it could not
  std::optional<std::string> after;
  bool changed() const { return before != after; }
};

// A fact of the two files, as each has it, for the top of a comparison.
struct Fact {
  std::string name;  // "checkpointer", "platform", "cycles", "seed", "date", "driver"
  std::string before;
  std::string after;
  // Other text of the same fact is no difference where it only varies from run to run
  // (the platform's probe times).
  bool differs = false;
};

struct Comparison {
  std::string beforeName = "old";  // the files, as the comparison names them
  std::string afterName = "new";
  std::vector<Fact> facts;
  std::vector<RunRow> runs;  // in the order of the results page's columns
  std::vector<Row> rows;     // likewise, then the guests in catalog order
  std::size_t count(Change change) const;
  bool broke() const { return count(Change::Broken) > 0; }
  // Nothing but verdicts still passing, or failing for the same reason, and runs made, or
  // not, for the same reason in both.
  bool unchanged() const;
};

// Compares two parsed results documents. Throws std::runtime_error, saying what is wrong,
// for one that is not such results or holds a verdict twice.
Comparison compare(const nlohmann::json& before, const nlohmann::json& after);

// The comparison for a terminal: the facts that differ, the runs, and the verdicts by
// change, the broken first; those still passing only counted.
std::string comparisonText(const Comparison& comparison);
// The same as a Markdown page.
std::string comparisonMarkdown(const Comparison& comparison);

// guest-driver compare OLD NEW [--markdown FILE]: the text on standard output, the page
// in `markdown` where named. 1 when anything broke, 2 for an input that cannot be read or
// is no results, or a page that cannot be written (or would overwrite an input), else 0.
int compareFiles(const std::string& before, const std::string& after, const std::string& markdown);

}  // namespace driver
