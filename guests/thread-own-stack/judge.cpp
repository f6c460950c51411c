// thread-own-stack prints nothing: one process whose workers, at most one at a time, run
// on a stack it mapped itself, so it has at most two threads while it stays alive and busy.
// That stack must be where it was after every restore: the program keeps its address and
// hands it to every new thread.
#include <charconv>
#include <cstdio>

#include "judges/entries.hpp"
#include "judges/silent_judge.hpp"
#include "judges/thread_own_stack.hpp"
#include "procfs.hpp"

namespace suite::judges {

namespace {

struct MapsLine {
  AddressRange range;
  std::string_view perms;
  std::string_view inode;
  std::string_view path;  // empty for anonymous memory
};

std::string_view nextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool parseHex(std::string_view text, std::uintptr_t& value) {
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// "start-end perms offset device inode path", in address order.
std::vector<MapsLine> parseMaps(std::string_view maps) {
  std::vector<MapsLine> lines;
  while (!maps.empty()) {
    auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    std::string_view span = nextField(line);
    MapsLine m;
    m.perms = nextField(line);
    nextField(line);  // offset
    nextField(line);  // device
    m.inode = nextField(line);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    m.path = line;
    auto dash = span.find('-');
    if (dash == std::string_view::npos || !parseHex(span.substr(0, dash), m.range.start) ||
        !parseHex(span.substr(dash + 1), m.range.end) || m.perms.empty())
      continue;
    lines.push_back(m);
  }
  return lines;
}

bool anonymous(const MapsLine& m) { return m.path.empty() && m.inode == "0"; }

bool anonymousReadWrite(const MapsLine& m) { return anonymous(m) && m.perms == "rw-p"; }

std::string hex(std::uintptr_t address) {
  char text[24];
  snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(address));
  return text;
}

class ThreadOwnStackJudge : public SilentJudge {
 public:
  ThreadOwnStackJudge() : SilentJudge("thread-own-stack", 1, 2) {}

  void observe(const Facts& facts) override {
    SilentJudge::observe(facts);
    if (faulted()) return;
    // The main process; when it is gone, the process in its place (a program started anew
    // in the guest's namespace runs under another pid).
    const ProcessFacts* guest = nullptr;
    for (const auto& p : facts.processes) {
      if (p.main || !guest) guest = &p;
    }
    if (guest && !guest->zombie) checkStack(guest->pid);
  }

 private:
  void checkStack(pid_t pid) {
    if (pid <= 0) return;
    auto maps = proc::readText("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return;  // gone meanwhile: its end is reported as such
    if (restores() == 0) {
      // Where the stack is in the first life; the program maps it first thing.
      auto found = ownStackMappings(*maps);
      if (!found.empty()) stacks_ = std::move(found);
      return;
    }
    if (stacks_.empty()) return;
    for (const auto& range : stacks_) {
      if (anonymousWritable(*maps, range)) return;
    }
    std::string now;
    for (const auto& range : ownStackMappings(*maps)) {
      now += (now.empty() ? " (one is mapped at " : ", ") + hex(range.start);
    }
    if (!now.empty()) now += " now)";
    fault("the thread stack mapped at " + hex(stacks_.front().start) + " is not there after the restore" +
          now);
  }

  std::vector<AddressRange> stacks_;  // the mappings that held it before the first restore
};

}  // namespace

std::vector<AddressRange> ownStackMappings(std::string_view maps) {
  std::vector<MapsLine> lines = parseMaps(maps);
  std::vector<AddressRange> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const MapsLine& m = lines[i];
    std::uintptr_t size = m.range.end - m.range.start;
    if (!anonymousReadWrite(m) || size < ownStackSize || size >= 2 * ownStackSize) continue;
    bool reserveAbove = i + 1 < lines.size() && lines[i + 1].range.start == m.range.end &&
                        anonymous(lines[i + 1]) && lines[i + 1].perms == "---p";
    if (!reserveAbove) found.push_back(m.range);
  }
  return found;
}

bool anonymousWritable(std::string_view maps, AddressRange range) {
  std::uintptr_t covered = range.start;
  for (const auto& m : parseMaps(maps)) {
    if (!anonymousReadWrite(m) || m.range.start > covered || m.range.end <= covered) continue;
    covered = m.range.end;
    if (covered >= range.end) return true;
  }
  return false;
}

GuestEntry threadOwnStackEntry() {
  using namespace std::chrono_literals;
  return {.name = "thread-own-stack",
          .description = "threads created and joined without end on one stack the program mapped",
          .program = "thread-own-stack",
          .window = 3s,
          .minProgress = 4,
          .judge = [] { return std::make_unique<ThreadOwnStackJudge>(); },
          // A thread's start and end change the mappings of its heap arena and the mask of
          // the thread that starts it.
          .ledger = {
              .signalsInFlux = ledger::everySignal(), .mappingsComeAndGo = true, .threadsComeAndGo = true}};
}

}  // namespace suite::judges
