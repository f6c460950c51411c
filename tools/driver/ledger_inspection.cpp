#include "ledger_inspection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "procfs.hpp"
#include "runs_program.hpp"
#include "still_tree.hpp"

namespace driver {

namespace {

pid_t parentOf(pid_t pid) { return std::atoi(suite::proc::statField(pid, 4).value_or("0").c_str()); }

// The sentences a reason holds at most: the first differences name what was lost, and
// the ledgers kept with a failing guest (--keep) hold the rest.
constexpr std::size_t kSentences = 4;

std::string joined(const std::vector<std::string>& sentences) {
  std::string text;
  for (std::size_t i = 0; i < sentences.size() && i < kSentences; ++i)
    text += (text.empty() ? "" : "; ") + sentences[i];
  if (sentences.size() > kSentences) text += fmt::format("; and {} more", sentences.size() - kSentences);
  return text;
}

}  // namespace

LedgerInspection::LedgerInspection(const suite::judges::GuestEntry& entry, std::filesystem::path program)
    : entry_(entry), program_(std::move(program)) {}

std::vector<suite::ledger::ProcessRef> LedgerInspection::processesOf(const suite::Guest& guest) {
  const pid_t main = guest.pid();
  if (main <= 0) return {};
  const std::vector<pid_t> processes = guest.processes();
  const auto children = std::count_if(processes.begin(), processes.end(),
                                      [&](pid_t p) { return p != main && parentOf(p) == main; });
  const bool frozen = guest.freezer() && guest.freezer()->frozen();
  std::vector<suite::ledger::ProcessRef> refs;
  for (pid_t pid : processes) {
    const pid_t key = suite::proc::namespacePid(pid);
    if (key <= 0) continue;
    auto [label, fresh] = labels_.try_emplace(key);
    if (fresh) {
      label->second = pid == main             ? (children > 0 ? "the parent" : "the main process")
                      : parentOf(pid) != main ? fmt::format("process {}", key)
                      : children == 1         ? std::string("the child")
                                              : fmt::format("child {}", key);
    }
    // A tree held still is read through the driver's own trace of it; frozen without one,
    // what needs a trace is left unread (a trace of its own would wait for ever).
    auto traced = suite::StillTree::holds(pid) ? suite::ledger::Traced::ByCaller
                  : frozen                     ? suite::ledger::Traced::ByAnother
                                               : suite::ledger::Traced::No;
    refs.push_back({.pid = pid,
                    .key = key,
                    .label = label->second,
                    .main = pid == main,
                    .ownProgram = runsProgram(pid, program_),
                    .traced = traced});
  }
  return refs;
}

void LedgerInspection::beforeCheckpoint(const suite::Guest& guest, int cycle, suite::judges::Judge& judge) {
  terminal_ = guest.terminalPath();
  before_.erase(cycle);
  auto refs = processesOf(guest);
  if (refs.empty()) return;
  auto& ledger = before_[cycle] = suite::ledger::read(refs);
  judge.inspect(ledger);
}

std::string LedgerInspection::afterRestore(const suite::Guest& restored, int cycle, bool copy,
                                           suite::judges::Judge& judge) {
  auto refs = processesOf(restored);
  // Nothing of the guest's own to read: how the tree came back is the tree matching's.
  if (refs.empty()) return "";
  auto& [name, ledger] = after_.emplace_back(fmt::format("ledger-{}-{}.json", copy ? "copy" : "after", cycle),
                                             suite::ledger::read(refs));
  judge.inspect(ledger);
  auto before = before_.find(cycle);
  if (before == before_.end()) return "";
  const bool still = (copy ? copiesHeldStill_ : heldStill_).count(cycle) > 0;
  suite::ledger::Allowances allow = still ? suite::ledger::heldStill(entry_.ledger) : entry_.ledger;
  // A reading of the launch (its shell, before it execs the guest's program), where the
  // tree ran on to the checkpoint: the launch may have gone on into the program, and the
  // processes of its own ended.
  auto main = std::find_if(before->second.processes.begin(), before->second.processes.end(),
                           [](const suite::ledger::ProcessState& p) { return p.main; });
  if (!still && main != before->second.processes.end() && !main->zombie && !main->ownProgram) {
    allow.launchedInto = program_.string();
    allow.childrenComeAndGo = true;
  }
  // A copy's own working directory is where the original's was, in its own mount
  // namespace, and so it reads as the original's; its own terminal is another one.
  if (copy && !terminal_.empty()) allow.renamed.emplace_back(terminal_, restored.terminalPath());
  // The mask a handler's return puts back is the one saved at its entry, which no reading
  // saw; the actions and pending signals are still compared.
  if (!copy && handlersLeft_.count(cycle)) allow.blockedInFlux = suite::ledger::everySignal();
  auto found = suite::ledger::compare(before->second, ledger, allow);
  differences_.emplace_back(name, found);
  if (found.empty()) return "";
  return fmt::format("after restore {}: {}", cycle, joined(found));
}

std::vector<std::pair<std::string, std::string>> LedgerInspection::kept() const {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [cycle, ledger] : before_)
    files.emplace_back(fmt::format("ledger-before-{}.json", cycle), suite::ledger::toJson(ledger).dump(1));
  for (const auto& [name, ledger] : after_) files.emplace_back(name, suite::ledger::toJson(ledger).dump(1));
  // Each comparison in words, every difference it found: ledger-difference-1.txt for
  // ledger-after-1.json, ledger-difference-copy-1.txt for ledger-copy-1.json.
  for (const auto& [after, found] : differences_) {
    std::string cycle = after.substr(after.rfind('-') + 1);
    cycle.erase(cycle.size() - 5);  // ".json"
    const bool copy = after.starts_with("ledger-copy-");
    const bool still = (copy ? copiesHeldStill_ : heldStill_).count(std::stoi(cycle)) > 0;
    std::string text = fmt::format(
        "The ledger read right after {} {} ({}) against the one read just before checkpoint {} "
        "(ledger-before-{}.json), {}:",
        copy ? "the copy's restore from checkpoint" : "restore", cycle, after, cycle, cycle,
        still ? "as it was saved: nothing of the tree ran between the two, and nothing of its progress may "
                "differ"
              : fmt::format("under what {} declares its progress may change", entry_.name));
    if (found.empty()) text += "\nno difference.";
    for (const auto& sentence : found) text += "\n- " + sentence;
    files.emplace_back(fmt::format("ledger-difference-{}{}.txt", copy ? "copy-" : "", cycle), text);
  }
  return files;
}

}  // namespace driver
