// The judges on live guests: each guest of the catalogue runs as the driver runs it, its
// judge sees it make progress with no fault, then a fault is done to it from outside (a
// process killed, a signal it must not get) and the judge must name it. thread-own-stack's
// judge also looks for its stack after a restore, in the same process and in a new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "guest.hpp"
#include "guest_test.hpp"
#include "judges/catalog.hpp"
#include "judges/judge.hpp"
#include "judges/thread_own_stack.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::judges;

enum class Target { Main, Child };

struct LiveCase {
  std::string name;
  std::string guest;
  Target target;
  int signal;
  std::string fault;
  std::string ready = "";  // output to wait for before the fault, besides progress
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

// How often the driver reads a guest's facts for its judge (tools/driver/guest_run.cpp).
constexpr auto factsEvery = std::chrono::milliseconds(250);

// A working directory of its own, removed at the end (or by the next sweep should the
// test die).
struct WorkDir {
  suite::OwnedDir owned = suite::makeOwnedTempDir("judge-live");
  std::filesystem::path path = owned.path();
};

class LiveJudges : public suite::test::GuestTestWithParam<LiveCase> {
 protected:
  void SetUp() override {
    entry_ = findGuest(GetParam().guest);
    ASSERT_NE(entry_, nullptr);
    if (!isBuilt(*entry_)) GTEST_SKIP() << GetParam().guest << " is not built";
    ASSERT_FALSE(dir_.path.empty());
    for (const auto& file : entry_->workFiles) std::ofstream(dir_.path / file).flush();
  }

  const GuestEntry* entry_ = nullptr;
  WorkDir dir_;
};

// The facts of a guest whose processes come and go flat out (a shell running one short
// command after another): every process they hold has its place in the guest's
// namespace, one reaped while it was read (as a restored request client, ending as soon
// as it hears it is a restart) left out as one gone before, never taken for a process of
// no place, which the tree's matching after a restore would call not restored.
class FactsOfAGuest : public suite::test::GuestTest {};

TEST_F(FactsOfAGuest, HoldOnlyProcessesWithTheirPlaceInTheNamespace) {
  Guest& guest = start("/bin/sh", {.args = {"-c", "while :; do /bin/true; done"}});
  std::size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : collectFacts(guest).processes) {
      ++seen;
      ASSERT_GT(p.nspid, 0) << "process " << p.pid << " (state " << p.state
                            << ") has no pid in the namespace";
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST_P(LiveJudges, NameTheFault) {
  const LiveCase& c = GetParam();
  Guest& guest = start(programPath(*entry_), optionsFor(*entry_, dir_.path));
  auto judge = entry_->judge();
  std::size_t outSeen = 0;
  std::size_t errSeen = 0;
  // As the driver does it: the output as it comes, and every factsEvery the facts, then
  // the output written before them, then the facts to the judge. The judges' rules count
  // looks that far apart ("twice in a row", "no write call in 12 looks"): looks as often
  // as output comes would shrink them to milliseconds, which a loaded machine overruns.
  auto nextFacts = std::chrono::steady_clock::now();
  auto step = [&](bool lookNow = false) {
    std::optional<Facts> facts;
    if (lookNow || std::chrono::steady_clock::now() >= nextFacts) {
      facts = collectFacts(guest);
      nextFacts = std::chrono::steady_clock::now() + factsEvery;
    }
    const std::string& out = guest.output();
    judge->feed(std::string_view(out).substr(outSeen));
    outSeen = out.size();
    const std::string& err = guest.errors();
    judge->feedErrors(std::string_view(err).substr(errSeen));
    errSeen = err.size();
    if (facts) judge->observe(*facts);
  };
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        step();
        return judge->progress() >= 1 && guest.output().find(c.ready) != std::string::npos;
      },
      15s))
      << judge->verdict().reason;
  // A look once it has made progress: the judge sees its processes in place (reexec-signal's
  // parent re-executed, say) before the fault is done to one.
  step(true);
  ASSERT_TRUE(judge->verdict().ok) << judge->verdict().reason;

  pid_t target = guest.pid();
  if (c.target == Target::Child) {
    auto pids = guest.processes();
    ASSERT_GE(pids.size(), 2u);
    target = pids[1];
  }
  // A signal the guest has a handler for goes once the handler is in place, else the
  // signal's default would end the guest (or, SIGCHLD's, drop the signal) instead:
  // signal-storm's alarm handler is one-shot and put back on the loop's next pass, and
  // reexec-signal's parent has its handlers again only once its new image has set them;
  // the first line may come from its child while a loaded machine still holds the parent
  // up. The look above saw the parent re-executed (its marker), so a handler seen now is
  // the new image's.
  if (c.signal != SIGKILL && c.signal != SIGTERM) {
    EXPECT_TRUE(guest.waitUntil(
        [&] { return proc::contains(proc::signalSet(target, "SigCgt").value_or(0), c.signal); }, 10s))
        << "the handler was never put in place";
  }
  ASSERT_EQ(kill(target, c.signal), 0);
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        step();
        return !judge->verdict().ok;
      },
      10s))
      << "no fault seen";
  EXPECT_EQ(judge->verdict().reason, c.fault);
}

INSTANTIATE_TEST_SUITE_P(
    Guests, LiveJudges,
    testing::Values(
        LiveCase{"TickSlowKilled", "tick-slow", Target::Main, SIGKILL, "the counter killed by SIGKILL"},
        LiveCase{"PtyEchoChildKilled", "pty-echo", Target::Child, SIGKILL, "child killed by SIGKILL"},
        LiveCase{"ShmPingpongChildKilled", "shm-pingpong", Target::Child, SIGKILL, "child killed by SIGKILL"},
        LiveCase{"MsgqPingpongParentKilled", "msgq-pingpong", Target::Main, SIGKILL,
                 "parent killed by SIGKILL"},
        LiveCase{"MappedCounterWriterKilled", "mapped-counter", Target::Main, SIGTERM,
                 "writer killed by SIGTERM"},
        LiveCase{"PairDrainChildKilled", "pair-drain", Target::Child, SIGKILL, "child killed by SIGKILL"},
        LiveCase{"PairRecordsChildKilled", "pair-records", Target::Child, SIGKILL, "child killed by SIGKILL"},
        LiveCase{"PopenRelayKilled", "popen-relay", Target::Main, SIGTERM, "the relay killed by SIGTERM"},
        LiveCase{"MapsScanChildKilled", "maps-scan", Target::Child, SIGKILL, "its child killed by SIGKILL"},
        LiveCase{"SignalStormSecondAlarm", "signal-storm", Target::Main, SIGALRM,
                 "\"yay signals!!!\" printed again: the alarm fired twice", "yay signals!!!"},
        LiveCase{"ReexecSignalGetsSigusr2", "reexec-signal", Target::Main, SIGUSR2,
                 "SIGUSR2 reached the guest"},
        LiveCase{"SigchldGuardGetsSigchld", "sigchld-guard", Target::Main, SIGCHLD,
                 "SIGCHLD reached the guest"},
        LiveCase{"ThreadOwnStackKilled", "thread-own-stack", Target::Main, SIGKILL,
                 "thread-own-stack killed by SIGKILL"},
        LiveCase{"AtforkEchoChildKilled", "atfork-echo", Target::Child, SIGKILL,
                 "child finished early: the parent's wait returned"},
        LiveCase{"AtforkThreadChildKilled", "atfork-thread", Target::Child, SIGKILL,
                 "child finished early: the parent's wait returned"},
        LiveCase{"CellHostKilled", "libcell", Target::Main, SIGKILL, "twin-host killed by SIGKILL"}),
    [](const auto& info) { return info.param.name; });

std::vector<AddressRange> ownStack(const Guest& guest) {
  auto maps = proc::readText("/proc/" + std::to_string(guest.pid()) + "/maps");
  return maps ? ownStackMappings(*maps) : std::vector<AddressRange>{};
}

std::string hex(std::uintptr_t address) {
  char text[24];
  snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(address));
  return text;
}

// The process carrying on after restored() stands for a faithful restore: its stack is
// where it was. A second run of the program stands for one started anew: with addresses
// randomised, its stack is elsewhere, and the judge names both addresses.
class LiveThreadOwnStack : public suite::test::GuestTest {
 protected:
  WorkDir dir;  // removed once the guests are killed
};

TEST_F(LiveThreadOwnStack, NamesAStackThatIsNotWhereItWas) {
  const GuestEntry* entry = findGuest("thread-own-stack");
  ASSERT_NE(entry, nullptr);
  if (!isBuilt(*entry)) GTEST_SKIP() << "thread-own-stack is not built";
  ASSERT_FALSE(dir.path.empty());
  Guest& first = start(programPath(*entry), optionsFor(*entry, dir.path));
  auto judge = entry->judge();
  std::vector<AddressRange> stack;
  ASSERT_TRUE(first.waitUntil(
      [&] {
        stack = ownStack(first);
        judge->observe(collectFacts(first));
        return judge->progress() >= 1 && !stack.empty();
      },
      15s))
      << judge->verdict().reason;
  ASSERT_EQ(stack.size(), 1u) << "more than one mapping looks like the stack";

  judge->restored();
  std::int64_t before = judge->progress();
  ASSERT_TRUE(first.waitUntil(
      [&] {
        judge->observe(collectFacts(first));
        return judge->progress() > before || !judge->verdict().ok;
      },
      15s));
  EXPECT_TRUE(judge->verdict().ok) << judge->verdict().reason;

  Guest& anew = start(programPath(*entry), optionsFor(*entry, dir.path));
  std::vector<AddressRange> moved;
  ASSERT_TRUE(anew.waitUntil(
      [&] {
        moved = ownStack(anew);
        return !moved.empty();
      },
      15s));
  auto maps = proc::readText("/proc/" + std::to_string(anew.pid()) + "/maps");
  ASSERT_TRUE(maps);
  if (anonymousWritable(*maps, stack.front()))
    GTEST_SKIP() << "the new program has memory where the first one's stack was (addresses not randomised?)";
  judge->observe(collectFacts(anew));
  EXPECT_EQ(judge->verdict().reason, "the thread stack mapped at " + hex(stack.front().start) +
                                         " is not there after the restore (one is mapped at " +
                                         hex(moved.front().start) + " now)");
}

}  // namespace
