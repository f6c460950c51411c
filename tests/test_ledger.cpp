// The ledger of a guest's kernel state: each kind of state read from a helper that sets it
// up as a guest does (helpers/ledger-state), two readings of it held still comparing
// clean and one after it is damaged giving exactly the sentence naming it (and none under
// the allowance that covers it); reading changing nothing it reads; reading through the
// caller's own trace; processes gone and new; ledgers as JSON.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "ledger/ledger.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::MatchesRegex;

// The helper's processes as the ledger is given them: the main one is "the parent".
std::vector<ledger::ProcessRef> refsOf(const Guest& guest) {
  std::vector<ledger::ProcessRef> refs;
  for (pid_t pid : guest.processes()) {
    const bool main = pid == guest.pid();
    refs.push_back({pid, proc::namespacePid(pid), main ? "the parent" : "the child", main});
  }
  return refs;
}

pid_t childOf(const Guest& guest) {
  for (pid_t pid : guest.processes()) {
    if (pid != guest.pid()) return pid;
  }
  return 0;
}

bool everyThreadIn(const Guest& guest, char state) {
  for (pid_t pid : guest.processes()) {
    for (pid_t tid : proc::threads(pid)) {
      if (proc::state(tid) != state) return false;
    }
  }
  return true;
}

bool traced(const Guest& guest) {
  for (pid_t pid : guest.processes()) {
    if (proc::statusField(pid, "TracerPid").value_or("0") != "0") return true;
  }
  return false;
}

// The guest's processes stopped for as long as it lives, as the driver holds a tree for a
// checkpoint, and let go when it ends.
class Held {
 public:
  explicit Held(Guest& guest) : pids_(guest.processes()) {
    for (pid_t pid : pids_) kill(pid, SIGSTOP);
    stopped_ = guest.waitUntil([&] { return everyThreadIn(guest, 'T'); }, 10s);
  }
  ~Held() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool stopped() const { return stopped_; }

 private:
  std::vector<pid_t> pids_;
  bool stopped_ = false;
};

// A sentence as a regular expression: the text itself, "{hex}" standing for an address,
// "{path}" for a path and "{size}" for a size in words.
std::string pattern(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "{hex}") == 0) {
      out += "0x[0-9a-f]+";
      i += 4;
    } else if (text.compare(i, 6, "{path}") == 0) {
      out += "/[^,]*";
      i += 5;
    } else if (text.compare(i, 6, "{size}") == 0) {
      out += "[0-9.]+ (bytes?|KiB|MiB)";
      i += 5;
    } else {
      if (std::string_view(".[]()*+?{}|^$\\").find(text[i]) != std::string_view::npos) out += '\\';
      out += text[i];
    }
  }
  return out;
}

std::vector<testing::Matcher<const std::string&>> sentences(const std::vector<std::string>& texts) {
  std::vector<testing::Matcher<const std::string&>> matchers;
  for (const auto& text : texts) matchers.push_back(MatchesRegex(pattern(text)));
  return matchers;
}

class LedgerTest : public GuestTest {
 protected:
  // The helper with `kind` of state set up in both processes.
  Guest& startState(const std::string& kind, const std::string& damage = "-") {
    Options options;
    options.args = {kind, damage};
    options.privateIpc = true;
    Guest& guest = start(helperBinary("ledger-state"), options);
    EXPECT_TRUE(guest.waitUntil(
        [&] {
          return guest.output().find("parent ready\n") != std::string::npos &&
                 guest.output().find("child ready\n") != std::string::npos;
        },
        10s))
        << "the helper did not set up " << kind;
    return guest;
  }

  ledger::Ledger readHeld(Guest& guest) {
    Held held(guest);
    EXPECT_TRUE(held.stopped()) << "the helper's processes did not stop";
    return ledger::read(refsOf(guest));
  }

  // Has one process damage its piece of the state.
  void damage(Guest& guest, bool inChild) {
    const std::string said = inChild ? "child damaged\n" : "parent damaged\n";
    const pid_t pid = inChild ? childOf(guest) : guest.pid();
    ASSERT_GT(pid, 0) << "no process to damage its state";
    kill(pid, SIGUSR2);
    ASSERT_TRUE(guest.waitForOutput(said, 10s)) << "the helper did not damage its state";
  }
};

struct DamageCase {
  const char* name;
  const char* kind;
  const char* damage;
  bool inChild;
  std::vector<std::string> sentences;
  std::optional<ledger::Allowances> covering;  // an allowance under which it compares clean
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class LedgerDamage : public LedgerTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(LedgerDamage, AFaithfulPairComparesCleanAndTheDamagedOneNamesTheState) {
  const DamageCase& c = GetParam();
  Guest& guest = startState(c.kind, c.damage);
  const auto before = readHeld(guest);
  for (const auto& p : before.processes) EXPECT_THAT(p.unread, IsEmpty()) << p.label;
  EXPECT_THAT(before.unread, IsEmpty());
  EXPECT_THAT(ledger::compare(before, readHeld(guest)), IsEmpty()) << "two readings of the same state differ";
  damage(guest, c.inChild);
  const auto after = readHeld(guest);
  EXPECT_THAT(ledger::compare(before, after), ElementsAreArray(sentences(c.sentences)));
  if (c.covering) {
    EXPECT_THAT(ledger::compare(before, after, *c.covering), IsEmpty()) << "under its allowance";
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, LedgerDamage,
    testing::Values(
        DamageCase{"SharedDescriptorSplit",
                   "descriptors",
                   "split",
                   true,
                   {"the parent's fd 3 and the child's fd 3 were one open file description, now two"}},
        DamageCase{"DescriptorClosed",
                   "descriptors",
                   "close",
                   true,
                   {"the child's fd 4 (/dev/null, read-only) is gone"},
                   ledger::Allowances{.descriptorsComeAndGo = {ledger::Kind::Device}}},
        DamageCase{"SignalBlocked",
                   "blocked",
                   "block",
                   true,
                   {"SIGUSR1 is blocked in the child, and was not"},
                   ledger::Allowances{.signalsInFlux = {SIGUSR1}}},
        DamageCase{"HandlerFlagLost",
                   "handler",
                   "restart",
                   false,
                   {"the parent's handler of SIGUSR1 lost SA_RESTART"},
                   ledger::Allowances{.signalsInFlux = {SIGUSR1}}},
        DamageCase{"TimerDisarmed",
                   "itimer",
                   "disarm",
                   false,
                   {"ITIMER_REAL of the parent was armed, now it is not"},
                   ledger::Allowances{.alarmMayFire = true}},
        DamageCase{"PacketModeLeft",
                   "pty",
                   "packet",
                   false,
                   {"the parent's fd 3 (the terminal master /dev/ptmx) was in packet mode, now it is not"}},
        DamageCase{"EchoTurnedOn",
                   "pty",
                   "echo",
                   true,
                   {"the parent's fd 3 (the terminal master /dev/ptmx) gained ECHO in its local modes"}},
        DamageCase{
            "QueueReordered",
            "queue",
            "reorder",
            false,
            {"the message queue with key 4242 held messages of types 1 and 2, in this order; now 2 and 1"},
            ledger::Allowances{.queues = {{ledger::Queue::SystemV, {}}}}},
        DamageCase{"QueueRemoved", "queue", "remove", false, {"the message queue with key 4242 is gone"}},
        DamageCase{"SocketDrained",
                   "socket",
                   "drain",
                   true,
                   {"the child's fd 4 (a unix stream socket) held 16 bytes to read, now 8 bytes"},
                   ledger::Allowances{.queues = {{ledger::Queue::Socket, {}}}}},
        DamageCase{"SharedMappingUnmapped",
                   "mapping",
                   "unmap",
                   false,
                   {"the parent's mapping at {hex} (8 KiB, rw-s, /dev/zero) is gone"},
                   ledger::Allowances{.mappingsComeAndGo = true}},
        DamageCase{"ThreadEnded",
                   "thread",
                   "end",
                   true,
                   {"the child has 1 thread, had 2"},
                   ledger::Allowances{.threadsComeAndGo = true}},
        DamageCase{"WorkingDirectoryLeft",
                   "workdir",
                   "leave",
                   false,
                   {"the parent's working directory was {path}, now /"}},
        DamageCase{"PipeEndClosed",
                   "pipe",
                   "eof",
                   true,
                   {"the child's fd 4 (a pipe's write end) is gone"},
                   ledger::Allowances{.descriptorsComeAndGo = {ledger::Kind::Pipe}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A guest's declaration says what its progress may change and how: under it a damage of
// the state it names is still found (an offset moved past the end of its file, a queue
// reordered where it only advances, a socket grown where it only drains or cut between
// records, a signal blocked whose action alone is in flux, a shared mapping made
// private), and the change it allows is not.
struct DeclaredCase {
  const char* name;
  const char* kind;
  const char* damage;
  bool inChild;
  ledger::Allowances declared;
  std::vector<std::string> sentences;  // none: the change is allowed
};
void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.name; }

class LedgerDeclared : public LedgerTest, public testing::WithParamInterface<DeclaredCase> {};

TEST_P(LedgerDeclared, FindsOnlyWhatTheDeclarationDoesNotAllow) {
  const DeclaredCase& c = GetParam();
  Guest& guest = startState(c.kind, c.damage);
  const auto before = readHeld(guest);
  EXPECT_THAT(ledger::compare(before, readHeld(guest), c.declared), IsEmpty())
      << "two readings of the same state differ";
  damage(guest, c.inChild);
  EXPECT_THAT(ledger::compare(before, readHeld(guest), c.declared), ElementsAreArray(sentences(c.sentences)));
}

using Change = ledger::QueueChange::How;

INSTANTIATE_TEST_SUITE_P(
    Declarations, LedgerDeclared,
    testing::Values(
        DeclaredCase{
            "OffsetPastTheEndOfItsFile",
            "maps",
            "past",
            false,
            {.offsetFds = {3}},
            {"the parent's fd 3 on {path}, shared with the child, is at offset 1048576, past the end "
             "of the file ({size} before, {size} now); it was at 10"}},
        DeclaredCase{"QueueAdvanced",
                     "queue",
                     "advance",
                     false,
                     {.queues = {{ledger::Queue::SystemV, {Change::Advances}}}},
                     {}},
        DeclaredCase{
            "QueueReorderedWhereItAdvances",
            "queue",
            "reorder",
            false,
            {.queues = {{ledger::Queue::SystemV, {Change::Advances}}}},
            {"the message queue with key 4242 held messages of types 1 and 2, in this order; now "
             "messages of types 2 and 1, in this order: a message came ahead of one that was queued"}},
        DeclaredCase{"SocketDrained",
                     "socket",
                     "drain",
                     true,
                     {.queues = {{ledger::Queue::Socket, {Change::Drains}}}},
                     {}},
        DeclaredCase{"SocketGrownWhereItDrains",
                     "socket",
                     "grow",
                     false,
                     {.queues = {{ledger::Queue::Socket, {Change::Drains}}}},
                     {"the child's fd 4 (a unix stream socket) held 16 bytes to read, now 24 bytes: more, "
                      "where its queue only drains"}},
        DeclaredCase{"SocketCutBetweenRecords",
                     "socket",
                     "drain",
                     true,
                     {.queues = {{ledger::Queue::Socket, {Change::Any, 16}}}},
                     {"the child's fd 4 (a unix stream socket) holds 8 bytes to read, not a whole number of "
                      "16-byte records"}},
        DeclaredCase{"HandlerFlagsInFlux", "handler", "restart", false, {.actionsInFlux = {SIGUSR1}}, {}},
        DeclaredCase{"BlockedWhereOnlyTheActionIsInFlux",
                     "blocked",
                     "block",
                     true,
                     {.actionsInFlux = {SIGUSR1}},
                     {"SIGUSR1 is blocked in the child, and was not"}},
        DeclaredCase{"SharedMappingMadePrivate",
                     "filemap",
                     "private",
                     false,
                     {.mappingsComeAndGo = true},
                     {"the parent's mapping at {hex} (4 KiB, rw-s, {path}) was shared, now it is private"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A one-shot alarm that fired between the readings may have its handler running in the
// second (as may one that had fired as the first was read, its signal pending there), and
// one that had fired by the first may have left its handler since: SIGALRM
// and the handler's mask blocked, then not, are what alarmMayFire allows, and nothing
// else. While the alarm is armed its handler cannot be running, and once it has fired
// nothing more blocks them.
TEST(LedgerAlarm, AllowsTheFiredAlarmsHandlerMaskAlone) {
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  const std::uint64_t inHandler = bit(SIGALRM) | bit(SIGINT) | bit(SIGTERM);
  auto reading = [&](bool armed, std::uint64_t blocked, std::uint64_t pending = 0) {
    ledger::ProcessState p{.key = 2, .label = "the main process", .main = true};
    p.threads = {ledger::Thread{.key = 2, .blocked = blocked, .pending = pending}};
    p.signals = proc::SignalsAndTimers{};
    p.signals->actions[SIGALRM - 1] = {.handler = 0x401000, .mask = bit(SIGINT) | bit(SIGTERM)};
    if (armed) p.signals->timers[ITIMER_REAL] = {.remainingUs = 500'000};
    return ledger::Ledger{.processes = {p}};
  };
  const ledger::Allowances fires{.alarmMayFire = true};
  EXPECT_THAT(ledger::compare(reading(true, 0), reading(false, inHandler), fires), IsEmpty())
      << "in the handler of the alarm that fired between the readings";
  EXPECT_THAT(ledger::compare(reading(false, inHandler), reading(false, 0), fires), IsEmpty())
      << "out of the handler it was in";
  EXPECT_THAT(ledger::compare(reading(true, 0), reading(false, inHandler | bit(SIGUSR1)), fires),
              ElementsAre("SIGUSR1 is blocked in the main process, and was not"));
  EXPECT_THAT(ledger::compare(reading(true, 0), reading(true, bit(SIGALRM)), fires),
              ElementsAre("SIGALRM is blocked in the main process, and was not"))
      << "the alarm has not fired";
  EXPECT_THAT(ledger::compare(reading(false, 0), reading(false, bit(SIGALRM)), fires),
              ElementsAre("SIGALRM is blocked in the main process, and was not"))
      << "the alarm fired before the first reading";
  EXPECT_THAT(ledger::compare(reading(false, 0, bit(SIGALRM)), reading(false, inHandler), fires), IsEmpty())
      << "fired as the first reading held the tree, its signal pending there, and delivered since";
  EXPECT_THAT(
      ledger::compare(reading(false, 0, bit(SIGALRM)), reading(false, inHandler | bit(SIGUSR1)), fires),
      ElementsAre("SIGUSR1 is blocked in the main process, and was not"));
  const ledger::Allowances reinstalled{.alarmMayFire = true, .actionsInFlux = {SIGALRM}};
  EXPECT_THAT(ledger::compare(reading(true, 0), reading(false, inHandler | bit(SIGUSR1)), reinstalled),
              IsEmpty())
      << "delivered under an action the guest has installed since, of any mask";
}

// Where the tree was held still between the readings, time alone goes on: the declared
// alarm that expired meanwhile is pending, or was delivered as the restored tree was
// stopped (its handler entered, its whole mask blocked, a one-shot action reset); an
// alarm that expired and is neither is lost, and a handler's mask in part is no delivery.
TEST(LedgerAlarm, HeldStillFiresOnlyIntoPendingOrItsHandlersEntry) {
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  const std::uint64_t mask = bit(SIGINT) | bit(SIGTERM);
  struct Reading {
    bool armed = false;
    std::uint64_t blocked = 0;
    std::uint64_t pending = 0;
    bool reset = false;  // the action back to the default
  };
  auto ledgerOf = [&](const Reading& r) {
    ledger::ProcessState p{.key = 2, .label = "the main process", .main = true};
    p.threads = {ledger::Thread{.key = 2, .blocked = r.blocked, .pending = r.pending}};
    p.signals = proc::SignalsAndTimers{};
    if (!r.reset)
      p.signals->actions[SIGALRM - 1] = {
          .handler = 0x401000, .flags = static_cast<std::uint64_t>(SA_RESETHAND), .mask = mask};
    if (r.armed) p.signals->timers[ITIMER_REAL] = {.remainingUs = 20'000};
    return ledger::Ledger{.processes = {p}};
  };
  const auto still = ledger::heldStill({.alarmMayFire = true});
  const std::uint64_t entered = mask | bit(SIGALRM);
  struct Case {
    const char* what;
    Reading before, after;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"expired, pending", {.armed = true}, {.pending = bit(SIGALRM)}, {}},
      {"expired, delivered", {.armed = true}, {.blocked = entered, .reset = true}, {}},
      {"pending, delivered", {.pending = bit(SIGALRM)}, {.blocked = entered, .reset = true}, {}},
      {"expired, lost",
       {.armed = true},
       {},
       {"ITIMER_REAL of the main process expired between the readings, and SIGALRM is neither pending nor "
        "delivered"}},
      {"delivered in part",
       {.armed = true},
       {.blocked = bit(SIGALRM), .reset = true},
       {"SIGALRM is blocked in the main process, and was not",
        "the main process's action of SIGALRM was a handler at 0x401000, now the default action",
        "the main process's action of SIGALRM lost SA_RESETHAND",
        "the main process's action of SIGALRM no longer blocks SIGINT and SIGTERM",
        "ITIMER_REAL of the main process expired between the readings, and SIGALRM is neither pending nor "
        "delivered"}},
      {"the handler left",
       {.blocked = entered},
       {},
       {"SIGINT, SIGALRM and SIGTERM were blocked in the main process, and are not"}},
  };
  for (const Case& k : cases)
    EXPECT_THAT(ledger::compare(ledgerOf(k.before), ledgerOf(k.after), still), ElementsAreArray(k.found))
        << k.what;
}

// A signal the process ignores, pending in a thread that does not block it, is discarded
// as it is delivered: the kernel queues one only for a traced thread (a reading's own
// trace). It is no part of the state; blocked, it is.
TEST(LedgerPending, LeavesOutAnIgnoredSignalOnlyATraceQueued) {
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  auto reading = [&](std::uint64_t blocked, std::uint64_t pending) {
    ledger::ProcessState p{.key = 2, .label = "the parent", .main = true};
    p.threads = {ledger::Thread{.key = 2, .blocked = blocked, .pending = pending}};
    p.sharedPending = pending;
    p.signals = proc::SignalsAndTimers{};
    p.signals->actions[SIGUSR1 - 1] = {.handler = 1};
    return ledger::Ledger{.processes = {p}};
  };
  const auto still = ledger::heldStill({});
  EXPECT_THAT(ledger::compare(reading(0, 0), reading(0, bit(SIGCHLD) | bit(SIGUSR1)), still), IsEmpty())
      << "SIGCHLD by default, SIGUSR1 by SIG_IGN";
  EXPECT_THAT(ledger::compare(reading(bit(SIGCHLD), 0), reading(bit(SIGCHLD), bit(SIGCHLD)), still),
              ElementsAre("SIGCHLD is pending for the parent, and was not",
                          "SIGCHLD is pending for the whole of the parent, and was not"));
  EXPECT_THAT(ledger::compare(reading(0, 0), reading(0, bit(SIGUSR2)), still),
              ElementsAre("SIGUSR2 is pending for the parent, and was not",
                          "SIGUSR2 is pending for the whole of the parent, and was not"))
      << "SIGUSR2 ends the process by default";
}

// A first reading taken in a handler, the second after it may have returned: the blocked
// set is in flux (blockedInFlux), the pending signals and the actions are not.
TEST(LedgerBlockedInFlux, LeavesPendingAndActionsCompared) {
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  auto reading = [&](std::uint64_t blocked, std::uint64_t pending, std::uint64_t handler) {
    ledger::ProcessState p{.key = 2, .label = "the main process", .main = true};
    p.threads = {ledger::Thread{.key = 2, .blocked = blocked, .pending = pending}};
    p.signals = proc::SignalsAndTimers{};
    p.signals->actions[SIGUSR1 - 1] = {.handler = handler};
    return ledger::Ledger{.processes = {p}};
  };
  const ledger::Allowances left{.blockedInFlux = ledger::everySignal()};
  EXPECT_THAT(ledger::compare(reading(~std::uint64_t{0} >> 1, 0, 0x401000), reading(0, 0, 0x401000), left),
              IsEmpty());
  EXPECT_THAT(ledger::compare(reading(0, 0, 0x401000), reading(0, bit(SIGUSR1), 0), left), testing::SizeIs(2))
      << "a pending signal and an action changed";
}

// A tree held still from the first reading to the second: nothing the guest's progress
// changes may differ, whatever its declaration allows. The offset a parent and its child
// share, rewound, is named once, with who shares it; a device descriptor closed is gone.
using LedgerHeldStill = LedgerTest;

TEST_F(LedgerHeldStill, HoldsASharedOffsetItsReadsWouldMove) {
  Guest& guest = startState("maps");
  const auto before = readHeld(guest);
  auto after = before;
  for (auto& p : after.processes) {
    for (auto& d : p.descriptors) {
      if (d.fd == 3) d.offset = 0;
    }
  }
  const ledger::Allowances reads{.offsetFds = {0, 1, 2, 3}};
  EXPECT_THAT(ledger::compare(before, after, reads), IsEmpty()) << "moved by the reads, within the file";
  EXPECT_THAT(
      ledger::compare(before, after, ledger::heldStill(reads)),
      ElementsAreArray(sentences({"the parent's fd 3 on {path}, shared with the child, was at offset 10, "
                                  "now 0"})));
}

TEST_F(LedgerHeldStill, HoldsADescriptorItsPassWouldClose) {
  Guest& guest = startState("descriptors", "close");
  const auto before = readHeld(guest);
  damage(guest, true);
  const auto after = readHeld(guest);
  const ledger::Allowances passes{.childrenComeAndGo = true, .descriptorsComeAndGo = {ledger::Kind::Device}};
  EXPECT_THAT(ledger::compare(before, after, passes), IsEmpty());
  EXPECT_THAT(ledger::compare(before, after, ledger::heldStill(passes)),
              ElementsAre("the child's fd 4 (/dev/null, read-only) is gone"));
}

// The program each process runs, as /proc/PID/exe names it: a restored process given
// another program fails, naming both, and nothing else of its image is compared; a
// command of the guest's (a process other than the main one, where they come and go) may
// exec or end between the readings, unless the tree was held still; a launch's shell may
// have gone on into the guest's program, and into nothing else.
struct ProgramCase {
  const char* name;
  bool main;            // the process whose program changes is the main one, else the child
  const char* program;  // what it runs in the second reading
  bool ended;           // it has ended by the second reading (a zombie)
  ledger::Allowances allow;
  std::vector<std::string> sentences;
  const char* was = "/suite/guest";  // what it ran in the first
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class LedgerProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(LedgerProgram, NamesBothProgramsUnlessTheChangeIsAProcessOwnCourse) {
  const ProgramCase& c = GetParam();
  auto process = [](pid_t key, bool main, const std::string& program, int fd1) {
    ledger::ProcessState p{.key = key, .label = main ? "the parent" : "the child", .main = main};
    p.program = program;
    p.workdir = "/work";
    p.threads = {ledger::Thread{.key = key}};
    // Both hold one terminal on fd 1, as one open file description.
    p.descriptors = {ledger::Descriptor{.fd = 1,
                                        .kind = ledger::Kind::TerminalSlave,
                                        .target = "/dev/pts/1",
                                        .flags = O_RDWR,
                                        .description = fd1,
                                        .object = 0}};
    p.mappings = {ledger::Mapping{.start = 0x400000, .end = 0x401000, .perms = "r-xp", .backing = program}};
    return p;
  };
  const ledger::Ledger before{.processes = {process(2, true, c.main ? c.was : "/suite/guest", 0),
                                            process(3, false, c.main ? "/suite/guest" : c.was, 0)}};
  ledger::Ledger after = before;
  ledger::ProcessState& changed = after.processes[c.main ? 0 : 1];
  if (c.ended) {
    changed = ledger::ProcessState{
        .key = changed.key, .label = changed.label, .main = changed.main, .zombie = true};
  } else {
    // Another program's image: its code mapped from its file, its terminal its own.
    changed = process(changed.key, changed.main, c.program, 1);
  }
  EXPECT_THAT(ledger::compare(before, after, c.allow), ElementsAreArray(c.sentences));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LedgerProgram,
    testing::Values(ProgramCase{"MainGivenAnother",
                                true,
                                "/usr/lib/ld-linux-x86-64.so.2",
                                false,
                                {},
                                {"the parent ran /suite/guest, now runs /usr/lib/ld-linux-x86-64.so.2"}},
                    ProgramCase{"MainGivenAnotherWhereChildrenComeAndGo",
                                true,
                                "/bin/sh",
                                false,
                                {.childrenComeAndGo = true},
                                {"the parent ran /suite/guest, now runs /bin/sh"}},
                    ProgramCase{"ChildGivenAnother",
                                false,
                                "/bin/sh",
                                false,
                                {},
                                {"the child ran /suite/guest, now runs /bin/sh"}},
                    ProgramCase{"CommandExeced", false, "/bin/sh", false, {.childrenComeAndGo = true}, {}},
                    ProgramCase{"CommandExecedHeldStill",
                                false,
                                "/bin/sh",
                                false,
                                ledger::heldStill({.childrenComeAndGo = true}),
                                {"the child ran /suite/guest, now runs /bin/sh"}},
                    ProgramCase{"CommandEnded", false, "", true, {.childrenComeAndGo = true}, {}},
                    ProgramCase{"CommandEndedHeldStill",
                                false,
                                "",
                                true,
                                ledger::heldStill({.childrenComeAndGo = true}),
                                {"the child is a zombie, and was not"}},
                    ProgramCase{"LaunchedIntoTheGuest",
                                true,
                                "/suite/guest",
                                false,
                                {.launchedInto = "/suite/guest"},
                                {},
                                "/bin/sh"},
                    ProgramCase{"LaunchedIntoAnother",
                                true,
                                "/bin/true",
                                false,
                                {.launchedInto = "/suite/guest"},
                                {"the parent ran /bin/sh, now runs /bin/true"},
                                "/bin/sh"}),
    [](const auto& info) { return std::string(info.param.name); });

using LedgerReading = LedgerTest;

TEST_F(LedgerReading, LeavesAStoppedTreeStoppedAndUntraced) {
  Guest& guest = startState("handler");
  {
    Held held(guest);
    ASSERT_TRUE(held.stopped());
    for (int i = 0; i < 2; ++i) {
      auto read = ledger::read(refsOf(guest));
      ASSERT_EQ(read.processes.size(), 2u);
      for (const auto& p : read.processes) EXPECT_TRUE(p.signals) << p.label << "'s actions unread";
      // A thread the reading borrowed is woken when it is let go and stops again at once
      // by itself, running nothing of its own: on a loaded machine it is seen on its way.
      EXPECT_TRUE(guest.waitUntil([&] { return everyThreadIn(guest, 'T'); }, 2s))
          << "a process read no longer stops";
      EXPECT_FALSE(traced(guest)) << "a tracer is left";
    }
  }
  EXPECT_TRUE(guest.waitUntil([&] { return everyThreadIn(guest, 'S'); }, 10s)) << "the tree does not go on";
}

TEST_F(LedgerReading, LeavesARunningReadBlockedUntilItsEndOfFile) {
  Guest& guest = startState("pipe");
  ASSERT_TRUE(guest.waitUntil([&] { return peek::blockedIn(guest.pid()) == SYS_read; }, 10s));
  for (int i = 0; i < 2; ++i) ledger::read(refsOf(guest));
  EXPECT_FALSE(traced(guest)) << "a tracer is left";
  guest.readFor(200ms);
  EXPECT_EQ(peek::blockedIn(guest.pid()), SYS_read) << "the parent's read did not go on";
  // The write end was borrowed and must be closed again: its last close ends the read.
  damage(guest, true);
  EXPECT_TRUE(guest.waitForOutput("parent eof\n", 10s)) << "no end of file after the writer closed";
}

TEST_F(LedgerReading, LeavesARunningSleepAsleep) {
  Guest& guest = startState("sleep");
  ASSERT_TRUE(guest.waitUntil([&] { return peek::blockedIn(guest.pid()) == SYS_clock_nanosleep; }, 10s));
  auto read = ledger::read(refsOf(guest));
  EXPECT_TRUE(read.processes.front().signals) << "the sleeper's actions unread";
  EXPECT_EQ(read.processes.front().threads.front().call, SYS_clock_nanosleep) << "the call it is in";
  guest.readFor(500ms);
  // Taken out of its sleep for a moment, it sleeps on through the kernel's restart of it.
  auto call = peek::blockedIn(guest.pid());
  EXPECT_TRUE(call == SYS_clock_nanosleep || call == SYS_restart_syscall) << "in call " << call.value_or(-1);
  EXPECT_EQ(guest.output().find("woke"), std::string::npos) << "the sleep ended early";
}

TEST_F(LedgerReading, AsksThroughTheCallersTraceAndLeavesItHeld) {
  Guest& guest = startState("handler");
  const pid_t parent = guest.pid();
  ASSERT_EQ(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr), 0);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, __WALL), parent);
  auto refs = refsOf(guest);
  for (auto& ref : refs) ref.traced = ref.main ? ledger::Traced::ByCaller : ledger::Traced::ByAnother;
  auto read = ledger::read(refs);
  const auto& p = read.processes.front();
  ASSERT_TRUE(p.signals) << testing::PrintToString(p.unread);
  EXPECT_EQ(p.signals->actions[SIGUSR1 - 1].flags & SA_RESTART, static_cast<std::uint64_t>(SA_RESTART));
  EXPECT_FALSE(read.processes.back().signals) << "the child, traced by another, was asked";
  EXPECT_EQ(proc::state(parent), 't') << "the parent is no longer held in its trace";
  ptrace(PTRACE_DETACH, parent, nullptr, 0);
  damage(guest, false);
}

TEST_F(LedgerReading, NamesProcessesGoneAndNewByKey) {
  Guest& guest = startState("blocked");
  auto whole = readHeld(guest);
  auto refs = refsOf(guest);
  std::erase_if(refs, [](const ledger::ProcessRef& ref) { return !ref.main; });
  auto parentOnly = ledger::read(refs);
  const std::string child = "the child (process " + std::to_string(whole.processes.back().key) + ")";
  EXPECT_THAT(ledger::compare(whole, parentOnly), testing::ElementsAre(child + " is gone"));
  EXPECT_THAT(ledger::compare(parentOnly, whole), testing::ElementsAre(child + " is new"));
  EXPECT_THAT(ledger::compare(whole, parentOnly, {.childrenComeAndGo = true}), IsEmpty());
}

// The vDSO and its data pages are the kernel's: a restore that maps the kernel's own
// elsewhere and leaves trampolines to it where the saved ones were compares clean, and
// memory of the guest's own that is new is still a difference.
TEST_F(LedgerReading, LeavesTheKernelsOwnMappingsToTheKernel) {
  Guest& guest = startState("sleep");
  const auto before = readHeld(guest);
  auto after = before;
  auto& mappings = after.processes.front().mappings;
  std::vector<ledger::Mapping> moved;
  for (auto& m : mappings) {
    if (m.backing != "[vdso]" && m.backing != "[vvar]" && m.backing != "[vvar_vclock]") continue;
    ledger::Mapping kernels = m;
    kernels.start -= 0x100000000;
    kernels.end -= 0x100000000;
    moved.push_back(kernels);
    m.backing.clear();
  }
  ASSERT_FALSE(moved.empty()) << "the process maps no vDSO";
  mappings.insert(mappings.begin(), moved.begin(), moved.end());
  EXPECT_THAT(ledger::compare(before, after), IsEmpty());
  mappings.insert(mappings.begin(), ledger::Mapping{.start = 0x10000, .end = 0x11000, .perms = "rw-p"});
  EXPECT_THAT(ledger::compare(before, after),
              testing::ElementsAre("the parent has a new mapping at 0x10000 (4 KiB, rw-p, anonymous)"));
}

// Kinds of state with every part of a descriptor filled in: a terminal pair, a socket
// pair, a System V queue.
class LedgerJson : public LedgerTest, public testing::WithParamInterface<const char*> {};

TEST_P(LedgerJson, ComesBackAsItWas) {
  Guest& guest = startState(GetParam());
  const auto read = readHeld(guest);
  const auto json = ledger::toJson(read);
  const auto back = ledger::fromJson(nlohmann::json::parse(json.dump()));
  EXPECT_EQ(ledger::toJson(back), json);
  EXPECT_THAT(ledger::compare(read, back), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LedgerJson, testing::Values("pty", "socket", "queue", "itimer", "maps"));

}  // namespace
