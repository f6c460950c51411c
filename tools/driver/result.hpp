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

// The guests known to fail, each with what is lost (from the expected verdicts).
using KnownFailures = std::map<std::string, std::string>;

}  // namespace driver
