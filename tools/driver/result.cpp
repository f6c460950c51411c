#include "result.hpp"

#include <array>

#include "runner.hpp"

namespace driver {

namespace {

// Every kind with its words. A guest not checkpointed is "FAIL" in its verdict line but
// "NOT CHECKPOINTED" in the table: the line says why in its reason ("not checkpointed:
// ..."), the table's column stands alone.
constexpr std::array<VerdictWords, 5> kVerdictWords = {{
    {VerdictKind::Pass, "pass", "PASS", "pass", "pass"},
    {VerdictKind::Fail, "fail", "FAIL", "FAIL", "fail"},
    {VerdictKind::KnownFailure, "fail", "FAIL (known)", "FAIL (known)", "fail (known)"},
    {VerdictKind::NotCheckpointed, "not checkpointed", "FAIL", "NOT CHECKPOINTED", "not checkpointed"},
    {VerdictKind::NotReached, "not reached", "NOT REACHED", "NOT REACHED", "not reached"},
}};

}  // namespace

const VerdictWords& wordsOf(VerdictKind kind) {
  for (const auto& words : kVerdictWords)
    if (words.kind == kind) return words;
  return kVerdictWords[1];
}

std::optional<VerdictKind> kindOfJsonWord(std::string_view word) {
  // The first kind of the word: "fail" is a plain failure until its "known" is read.
  for (const auto& words : kVerdictWords)
    if (words.json == word) return words.kind;
  return std::nullopt;
}

CheckpointAim::CheckpointAim(std::string_view word) {
  if (word == "all") {
    kind_ = Kind::EveryState;
  } else if (!word.empty() && word != "any") {
    kind_ = Kind::State;
    state_ = word;
  }
}

std::string CheckpointAim::word() const {
  switch (kind_) {
    case Kind::AnyMoment:
      return "any";
    case Kind::EveryState:
      return "all";
    case Kind::State:
      break;
  }
  return state_;
}

void GuestResult::markKnown(std::string lost) {
  if (verdict != VerdictKind::Fail && verdict != VerdictKind::KnownFailure) return;
  verdict = VerdictKind::KnownFailure;
  known = std::move(lost);
}

VerdictKind verdictKind(const GuestResult& r, const KnownFailures& known) {
  if (r.verdict == VerdictKind::Fail && (!r.known.empty() || known.count(r.name) > 0))
    return VerdictKind::KnownFailure;
  return r.verdict;
}

}  // namespace driver
