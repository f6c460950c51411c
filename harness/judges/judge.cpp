/*
 * Turns a guest's /proc entries and reaped processes into Facts, and holds the state that judges
 * build on. Processes can vanish between two readings, so a failed reading drops the process or
 * falls back to a default. A judge's observe can pass the facts to faultOnEnd, which turns an end
 * into a fault; the first reason, the standard error text and the restore flag then shape the
 * verdict and its wording.
 */
#include "judge.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "procfs.hpp"

namespace suite::judges {

namespace {

std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Missing, empty, non-numeric or out-of-range text gives 0, so a process that vanishes mid-reading
// doesn't throw out of collectFacts.
long number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  try {
    return std::stol(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Threads that have not finished exiting: an ended thread's task can linger in /proc
// for a moment after its join has returned.
int liveThreads(pid_t pid) {
  int live = 0;
  for (pid_t tid : proc::threads(pid)) {
    auto stat = proc::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself contain spaces or ')', so only the
    // last ')' ends it. In "7 (a) b) S 1" the state is the 'S' two characters after the second
    // ')'.
    auto paren = stat->rfind(')');
    char state = paren != std::string::npos && paren + 2 < stat->size() ? (*stat)[paren + 2] : '?';
    if (state != 'Z' && state != 'X' && state != 'x') ++live;
  }
  return live;
}

// The write calls a process has made (syscw in /proc/PID/io), 0 where unreadable.
long writeCalls(pid_t pid) {
  auto io = proc::readText("/proc/" + std::to_string(pid) + "/io");
  if (!io) return 0;
  auto at = io->find("syscw: ");
  return at == std::string::npos ? 0 : std::strtol(io->c_str() + at + 7, nullptr, 10);
}

}  // namespace

// Zombies of other processes go too, so faultOnEnd on the result reports only the main process's
// end.
Facts mainOnly(const Facts& facts) {
  Facts own = facts;
  std::erase_if(own.processes, [](const ProcessFacts& p) { return !p.main; });
  std::erase_if(own.ended, [](const EndedProcess& e) { return !e.main; });
  return own;
}

// The pointers refer into `ledger`, which must outlive them unchanged.
std::vector<const ledger::ProcessState*> ownProcesses(const ledger::Ledger& ledger) {
  std::vector<const ledger::ProcessState*> own;
  for (const auto& p : ledger.processes) {
    if (p.ownProgram) own.push_back(&p);
  }
  return own;
}

void OrphanEnds::addTo(Facts& facts, const std::vector<Reaped>& orphans) {
  std::set<pid_t> alive;
  for (const auto& p : facts.processes) {
    members_.insert(p.nspid);
    alive.insert(p.nspid);
  }
  // Each orphan is examined once, after this snapshot's pids have joined members_; one that fails
  // the test is not looked at again.
  for (; next_ < orphans.size(); ++next_) {
    const auto& o = orphans[next_];
    if (next_ >= from_ && members_.count(o.nspid) && !alive.count(o.nspid))
      ended_.push_back({false, o.status, o.nspid});
  }
  // The whole list is added each time, so an end shows in every later snapshot until restart().
  facts.ended.insert(facts.ended.end(), ended_.begin(), ended_.end());
}

void OrphanEnds::restart(std::size_t reaped) {
  // next_ stays where it is: addTo steps over the orphans below from_ by index. With 5 reaped and
  // next_ at 3, orphans 3 and 4 are skipped.
  from_ = reaped;
  ended_.clear();
}

Facts collectFacts(Guest& guest, std::size_t orphansFrom, bool withMain) {
  Facts facts;
  guest.output();  // reads the init's reports too
  std::vector<pid_t> pids = guest.processes();
  for (pid_t pid : pids) {
    ProcessFacts p;
    p.pid = pid;
    p.main = pid == guest.pid();
    auto state = proc::state(pid);
    if (!state) continue;  // gone meanwhile
    p.state = *state;
    p.nspid = proc::namespacePid(pid);
    // Reaped between the two readings (a restored request client ends as soon as it hears
    // it is a restart): gone meanwhile too, not a process without a place in the tree.
    if (p.nspid <= 0) continue;
    p.ppid = static_cast<pid_t>(number(proc::statField(pid, 4)));
    // A zombie keeps the defaults for the figures read below. If its status can't be read,
    // `zombie` stays empty and faultOnEnd passes it by.
    if (p.state == 'Z') {
      if (auto status = proc::zombieStatus(pid)) p.zombie = ExitStatus{*status};
    } else {
      p.threads = liveThreads(pid);
      p.blocked = proc::signalSet(pid, "SigBlk").value_or(0);
      p.caught = proc::signalSet(pid, "SigCgt").value_or(0);
      p.cpuTicks = number(proc::statField(pid, 14)) + number(proc::statField(pid, 15));
      p.writes = writeCalls(pid);
      p.residentKiB = proc::residentKiB(pid).value_or(0);
      p.descriptors = static_cast<int>(proc::openFiles(pid).size());
      p.environment = proc::environment(pid);
    }
    facts.processes.push_back(std::move(p));
  }
  // Put ahead of the orphans, so that faultOnEnd names the main process's end first.
  if (withMain && guest.exitStatus()) facts.ended.push_back({true, *guest.exitStatus(), guest.nspid()});
  const auto& orphans = guest.orphans();
  for (std::size_t i = orphansFrom; i < orphans.size(); ++i)
    facts.ended.push_back({false, orphans[i].status, orphans[i].nspid});
  return facts;
}

void Judge::feedErrors(std::string_view bytes) { errors_.append(bytes); }

void Judge::observe(const Facts&) {}

void Judge::restored() {
  ++restores_;
  freshRestore_ = true;
}

void Judge::inspect(const ledger::Ledger&) {}

void Judge::finish() {}

Verdict Judge::verdict() const {
  // A recorded fault outranks stray standard error, which decides the verdict only when no fault
  // was recorded.
  if (!reason_.empty()) return Verdict::fail(reason_);
  if (!errorsExpected_ && !errors_.empty()) {
    return Verdict::fail("unexpected text on standard error: " + quote(firstLine(errors_)));
  }
  return Verdict::pass();
}

void Judge::fault(std::string reason) {
  // The text doubles as the flag that faulted() tests, so a reason must not be empty.
  if (reason_.empty()) reason_ = std::move(reason);
}

void Judge::advance(std::int64_t items) {
  progress_ += items;
  // Any call clears the flag, even with 0 items, so a reason that should say " after the restore"
  // must be built before advancing.
  freshRestore_ = false;
}

std::string Judge::errorNote() const {
  if (errors_.empty()) return "";
  return " (standard error: " + quote(firstLine(errors_)) + ")";
}

// Any end counts, a clean exit included. Reaped processes are looked at before zombies, and only
// the first end found is reported.
void Judge::faultOnEnd(const Facts& facts, std::string_view main, std::string_view other) {
  for (const auto& e : facts.ended) {
    fault(std::string(e.main ? main : other) + " " + e.status.describe() + afterRestore() + errorNote());
    return;
  }
  for (const auto& p : facts.processes) {
    if (p.zombie) {
      fault(std::string(p.main ? main : other) + " " + p.zombie->describe() + afterRestore() + errorNote());
      return;
    }
  }
}

std::string quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  std::size_t n = 0;
  // Unsigned, so that a byte such as 0xc3 prints as \xc3 rather than as a sign-extended negative
  // value.
  for (unsigned char c : text) {
    // The limit counts input bytes, not escaped output: with a limit of 3, "abc" stays whole and
    // "abcd" becomes "abc...".
    if (n++ == limit) {
      out += "...";
      break;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace suite::judges
