// The judges, fed recorded and synthetic transcripts: for every guest a good run passes
// with the progress it showed, and each fault the judge exists for is caught with a reason
// that names it. Every case is fed both whole and one byte at a time, since a guest's
// output arrives in pieces of any size (empty ones too). A transcript holds the ledgers of
// the guest's processes too, for the judges that look at what their guest exists for there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "judges/catalog.hpp"
#include "judges/judge.hpp"
#include "judges/thread_own_stack.hpp"

namespace suite::judges {

// GoogleTest looks for PrintTo in the namespace of the printed type, so this has to stay in
// suite::judges next to AddressRange. It is what makes a failed comparison of two range lists
// readable: a range of 1 MiB shows as 0x7f0000100000-0x7f0000200000. The "0x" is written by hand
// because std::hex does not add it, and std::dec puts the stream back so that numbers printed
// later are not in hexadecimal.
void PrintTo(const AddressRange& range, std::ostream* os) {
  *os << std::hex << "0x" << range.start << "-0x" << range.end << std::dec;
}

}  // namespace suite::judges

namespace {

using namespace suite;
using namespace suite::judges;

// One thing that happens to a judge.
struct Step {
  // The kind decides which of the members below the test reads: `text` for Out and Err, `facts`
  // for Observe, `ledger` for Inspect, and none of them for Restore.
  enum Kind { Out, Err, Observe, Restore, Inspect } kind;
  // Bytes exactly as the guest wrote them. An Out text may be cut into single bytes by the test,
  // while an Err text is handed over in one piece in both modes.
  std::string text;
  Facts facts;
  ledger::Ledger ledger;
};

// These five helpers fill Step by position, in the order kind, text, facts, ledger. A member added
// or moved in Step has to be followed here, or the braces set the wrong ones.
Step out(std::string text) { return {Step::Out, std::move(text), {}, {}}; }
Step err(std::string text) { return {Step::Err, std::move(text), {}, {}}; }
Step observe(Facts facts) { return {Step::Observe, "", std::move(facts), {}}; }
// A restore carries no data. It only marks the place in the transcript after which a reason may
// say "after the restore", so its position among the steps is part of what a case tests.
Step restore() { return {Step::Restore, "", {}, {}}; }
Step inspect(ledger::Ledger ledger) { return {Step::Inspect, "", {}, std::move(ledger)}; }

// Ledgers: processes with the descriptors given, a System V queue with messages of types.
ledger::Descriptor descriptor(int fd, ledger::Kind kind, std::string target = "", int description = -1,
                              int object = -1) {
  // A descriptor is described by its number, its kind and its target, plus two identities: the
  // open file description behind it and the object that description refers to. Two descriptors
  // with equal identities stand for shared ones, even when they sit in different processes.
  ledger::Descriptor d;
  d.fd = fd;
  d.kind = kind;
  d.target = std::move(target);
  // Each descriptor gets the same flags, whatever its kind, so no case here tells descriptors
  // apart by access mode.
  d.flags = O_RDONLY;
  // Without a number of its own the description takes that of the fd, so fd 3 in the parent and fd
  // 3 in the child count as one description by default. A case that needs two must say so:
  // MapsScanTwoDescriptions passes 9 and 10 for the two fd 3, where MapsScanSharesItsDescription
  // passes 9 twice.
  d.description = description < 0 ? fd : description;
  // The same default holds for the object. The pair-records cases give both: fd 4 has description
  // 4 and object 8, and fd 3 has description 3 and object 7, the two ends of the pair being
  // different objects.
  d.object = object < 0 ? fd : object;
  return d;
}
// The two processes must differ in key and label, since reasons name them by role: "the parent's
// fd 3 and the child's fd 3" uses these labels word for word. The parent's key 2 is also the
// number in the "/proc/2/maps" targets of the maps-scan cases, so the two should be changed
// together.
ledger::ProcessState held(bool main, std::vector<ledger::Descriptor> descriptors) {
  ledger::ProcessState p;
  p.main = main;
  p.key = main ? 2 : 5;
  p.label = main ? "the parent" : "the child";
  p.descriptors = std::move(descriptors);
  return p;
}
// A process that does not run the guest's program (a launch's shell, a command).
ledger::ProcessState launched(ledger::ProcessState p) {
  // The argument is a copy, so a process built by held() can be marked here without changing the
  // one it came from. MapsScanLaunchReadAsItIs relies on the mark: neither process has an fd 3 at
  // all, and the run still passes.
  p.ownProgram = false;
  return p;
}
// Only the process list is filled in; the System V part keeps its default. The queue cases do the
// reverse through queueHolding().
ledger::Ledger processesHolding(std::vector<ledger::ProcessState> processes) {
  ledger::Ledger l;
  l.processes = std::move(processes);
  return l;
}
// Braces at the call give a list of message types, not a count: queueHolding({6}) is one message
// of type 6, queueHolding({2, 1}) is two messages with type 2 first, and queueHolding({}) is a
// queue that exists and is empty.
ledger::Ledger queueHolding(std::vector<long> types) {
  ledger::SystemVObject queue;
  queue.type = ledger::SystemVObject::Type::Queue;
  // The expected reasons quote this key ("the message queue with key 9977"), so changing it here
  // means changing them too.
  queue.key = 9977;
  // The count is taken from the same list as the messages, so the two cannot disagree.
  queue.count = types.size();
  // The message list is created even when no type is given. Otherwise an empty queue would look
  // like one whose messages were not read, and the -> in the loop below would have nothing to
  // point to.
  queue.messages.emplace();
  // The type is what the msgq-pingpong cases turn on. After "Server: 1" a message of type 1 may be
  // queued, after "Client: 1" one of type 2, and after "Client: 3" one of type 4.
  // MsgqPingpongReplyAheadOfItsRequest finds type 6 at "Client: 3" and is therefore a fault, while
  // an empty queue passes at each of the points tried.
  for (long type : types) queue.messages->push_back({type, 8, 0});
  ledger::Ledger l;
  l.systemV = std::vector<ledger::SystemVObject>{queue};
  return l;
}
// The standard streams as the driver gives them (input from /dev/null, output on a
// terminal, errors on a pipe of their own), then `rest`.
std::vector<ledger::Descriptor> streamsAnd(std::vector<ledger::Descriptor> rest) {
  // Descriptors 0, 1 and 2 take their identities from their numbers, so in a ledger of two
  // processes both hold the same three streams. The /dev/null here is fd 0:
  // PopenRelayPauseWithoutDevNull has only these streams and still expects "holds no descriptor on
  // /dev/null", so a standard stream does not count as the relay's own.
  std::vector<ledger::Descriptor> all = {descriptor(0, ledger::Kind::Device, "/dev/null"),
                                         descriptor(1, ledger::Kind::TerminalSlave, "/dev/pts/3"),
                                         descriptor(2, ledger::Kind::Pipe)};
  // The extra descriptors follow the streams in the order given. With an empty `rest` the process
  // holds its standard streams and nothing else, which is how the cases show a descriptor that is
  // gone.
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Signal n sits at bit n - 1, the layout of the signal masks in /proc/PID/status. On Linux SIGALRM
// is 14, so bit(SIGALRM) is 1 << 13, or 0x2000. The signal must lie in 1 to 64, because 0 would
// shift by -1, which is undefined.
constexpr std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// A live, running process with the given CPU ticks and thread count. The other builders start from
// this one and change only what their guest needs, so what is not set here keeps the default of
// ProcessFacts.
ProcessFacts process(bool main, long cpu = 0, int threads = 1) {
  ProcessFacts p;
  p.main = main;
  p.state = 'R';
  // CPU ticks are a running total, so progress shows in the difference between looks.
  // MapsScanBusyAndWhole goes 10, 20, 30 and has progress 2, one for each step up, and
  // MapsScanStoppedMakesNoProgress stays at 10 and has 0.
  p.cpuTicks = cpu;
  // One look with an odd thread count is not enough to condemn a guest. For thread-own-stack the
  // counts 3, 2, 3, 2 pass, since a worker may still be exiting as the next one starts, while 3,
  // 3, 3 is the fault "has 3 threads, at most 2 allowed".
  p.threads = threads;
  return p;
}

// A zombie has finished but is still in the process table, so it stays in the list of processes
// and carries its exit status there. A process that is gone altogether goes through endedWith()
// instead.
ProcessFacts zombie(bool main, ExitStatus status) {
  ProcessFacts p = process(main);
  p.state = 'Z';
  p.zombie = status;
  return p;
}

// One look at the guest in which nothing has ended. A process missing from the list counts as
// vanished: MapsScanChildVanishes lists the parent alone and expects "has 1 processes, expected
// 2".
Facts running(std::vector<ProcessFacts> processes) { return {std::move(processes), {}}; }
// `left` holds the processes still there once the one named by `main` has ended. The pair-drain
// cases end the parent and leave the child in it; most other callers leave it empty.
Facts endedWith(bool main, ExitStatus status, std::vector<ProcessFacts> left = {}) {
  // The first list is the processes, the second the ended ones as pairs of main and status. The
  // status alone does not settle the verdict: pair-drain's parent exits with status 1 both after
  // byte 5 and after byte 255, and only the first is a fault, as the guest has then not yet read
  // its last byte.
  return {std::move(left), {{main, status}}};
}

// Two live processes whose CPU time has reached `cpu`.
Facts pair(long cpu) { return running({process(true, cpu), process(false, cpu)}); }

// One transcript with the verdict it must lead to. Cases are written as plain brace lists, so the
// order of these members is fixed, and the last one may be left out.
struct JudgeCase {
  // This becomes part of the GoogleTest test name, so it may hold only letters, digits and
  // underscores, and it must be unique across cases() and freshStarts() together, since both are
  // registered in one suite.
  std::string name;
  // The guest's name as makeJudge() takes it. Several cases share a guest, and each gets a judge
  // of its own.
  std::string guest;
  // Played strictly in this order. Whether output comes before or after a restore or a look often
  // decides the verdict.
  std::vector<Step> steps;
  std::string fault;           // the expected reason; empty: the run passes
  std::int64_t progress = -1;  // expected progress; -1: not looked at
};

// With `times` at 0 or below the result is empty.
std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// Texts of the checkpoint request flow.
const std::string programBanner = "\n\n\n\n\n\n CHECKPOINT PROGRAM CALLED \n\n\n\n\n\n\n\n";
// It opens with four newlines where programBanner has six, so the two agree for exactly four
// bytes. That is why LibckptRequestProgramBanner reports the departure after "\n\n\n\n" and quotes
// the other two newlines as the start of the unexpected text.
const std::string libraryBanner = "\n\n\n\nCHECKPOINT\n\n\n\n";
// The reasons quote only the last 40 characters of what matched, so the tail of this text appears
// in them as " to not be running under velto_launch.\n\n". A change to the end of this string
// changes the expected reasons too.
const std::string notLaunched =
    "\n *** velto_is_enabled: executable seems to not be running under velto_launch.\n\n";
// Follows notLaunched when no checkpoint could be made. The leading space belongs to the text,
// which is matched byte for byte.
const std::string notRunning = " *** velto_checkpoint: VELTO is not running.  Skipping checkpoint.\n";
// The other way on from the banner: it takes the place of notLaunched and notRunning together, and
// only after it does the hint pass.
const std::string taken =
    "*** velto_checkpoint: This program has now invoked a checkpoint.\n      It will resume its execution "
    "next.\n";
// The third way on from the banner, seen after a restore: in CkptRequestRestarted it comes
// straight after the restore, and the final line ends the flow without a hint.
const std::string restarting = "*** velto_checkpoint: This program is now restarting.\n";
// Closes each way through the flow. Its last 40 characters, " done executing.  Successfully
// exiting.\n", are what the reasons quote when something follows that should not.
const std::string finalLine = "\n*** Process done executing.  Successfully exiting.\n";
// Passes only after `taken`. CkptRequestHintWithoutCheckpoint puts it behind notRunning and
// expects a departure that quotes this whole line.
const std::string hint = "*** Execute ./velto_restart_script.sh to restart.\n";

// A terminal's rendering of text: every newline becomes a carriage return and a newline.
std::string onTerminal(const std::string& text) {
  // The input has to use bare newlines: "a\nb" becomes "a\r\nb", but a text that already has
  // "\r\n" would come out with "\r\r\n". CkptRequestNative feeds the request flow in this form and
  // the other cases feed it unchanged, so the judge has to take both.
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// Builds `count` echoes as pty-echo shows them in packet mode: the line for the status byte, the
// letter, then "\r\r\n". `from` must be a capital letter, or the arithmetic below gives something
// other than its successor.
std::string echoes(char from, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "packet mode character seen\r\n";
    // The position is counted from A and wrapped at 26. Starting at A, i = 25 gives Z and i = 26
    // gives A again, so echoes('A', 28) runs through the alphabet and ends with A and B. Without
    // the wrap the next character after Z would be "[".
    text += static_cast<char>('A' + (from - 'A' + i) % 26);
    text += "\r\r\n";
  }
  return text;
}

// Both ends are included: drained(0, 255) is 256 lines, which is the progress
// PairDrainEndsAfterTheLastByte expects. If `from` is greater than `to` the text is empty.
std::string drained(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "parent " + std::to_string(i) + "\r\n";
  return text;
}

// One whole pass of the relay's listing. The first pass sets what later ones are compared with, so
// PopenRelayListingChanged is caught at "gamma" in pass 2, where "beta" was due.
const std::string relayPass = "alpha\r\nbeta\r\ngamma\r\n";
// When this text appears the verdict is "SIGCHLD reached the guest", although the process then
// also exits with status 1: the report comes first and is the reason that stands.
const std::string sigchldReport =
    "VELTO is a guest.  It should never generate a SIGCHLD for user.\n*************************** This is a "
    "VELTO bug.\n";

// signal-storm as a look finds it, with its CPU time and blocked signals chosen by the case. The
// three caught signals are the same each time, so only the mask differs from one look to the next.
ProcessFacts storm(long cpu, std::uint64_t blocked) {
  ProcessFacts p = process(true, cpu);
  p.blocked = blocked;
  p.caught = bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGALRM);
  return p;
}
// Everything is blocked except these six. SIGALRM has to be open for the alarm to fire, and
// SIGKILL and SIGSTOP can never be blocked, so a real mask shows them clear. SIGUSR1 and SIGUSR2
// are blocked, which lets SignalStormMaskLost drop SIGUSR2 from the mask and expect that signal to
// be named.
const std::uint64_t stormMask =
    ~(bit(SIGALRM) | bit(SIGTERM) | bit(SIGSTOP) | bit(SIGSEGV) | bit(SIGINT) | bit(SIGKILL));
// A launch's shell that has not yet become signal-storm.
ProcessFacts shell() {
  ProcessFacts p = process(true);
  // This is what tells the judge to pass over the look. The shell's mask has none of stormMask's
  // bits set here, so counted as signal-storm it would look like a guest whose blocked signals
  // were lost.
  p.ownProgram = false;
  return p;
}
// In the alarm's handler: every blockable signal blocked.
ProcessFacts inAlarmHandler(long cpu) { return storm(cpu, ~(bit(SIGSTOP) | bit(SIGKILL))); }

// A reexec-signal process that has made `writes` write calls, blocking `blocked`.
ProcessFacts reexec(bool main, bool marked, long writes = 0, std::uint64_t blocked = 0) {
  // The marker sits the opposite way round from what its name suggests: the re-executed parent has
  // IS_CHILD=true and its child does not. The normal pair is therefore reexec(true, true) with
  // reexec(false, false). ReexecSignalMarkerLost takes the marker from the parent and expects
  // "found 0 and 2".
  ProcessFacts p = process(main);
  // The environment is never empty, so a missing marker is told from the variables that are there
  // and not from a list that could not be read.
  p.environment = {"PATH=/bin"};
  if (marked) p.environment.push_back("IS_CHILD=true");
  p.caught = bit(SIGUSR1) | bit(SIGUSR2);
  p.blocked = blocked;
  // The total number of write calls so far. Both processes print the same line, so the output
  // cannot say which of them is still printing; this number can.
  p.writes = writes;
  return p;
}
// A process asleep (reexec-signal's loop in its sleep, where no handler runs).
ProcessFacts asleep(ProcessFacts p) {
  // State and mask are judged together. A running process with a signal blocked may be inside its
  // handler, and ReexecSignalLongInItsHandler passes with three such looks. Asleep it is in its
  // loop, where nothing should be blocked, so two looks are enough in
  // ReexecSignalChildBlocksSIGUSR1.
  p.state = 'S';
  return p;
}
// Looks a quarter of a second apart at both reexec-signal processes, from write calls
// `parent` and `child` on, each adding `parentStep` and `childStep`.
std::vector<Step> reexecLooks(int looks, long parent, long parentStep, long child, long childStep) {
  // Look i has the starting counts plus i steps. reexecLooks(13, 1, 1, 4, 0) takes the parent from
  // 1 to 13 and keeps the child at 4: the first look has nothing to be compared with and the other
  // 12 show no advance, hence "in 12 looks" in the expected reason. The counts may start lower
  // after a restore, as in ReexecSignalBothWriteOn, where they drop from 20 to 0 and the run
  // passes.
  std::vector<Step> steps;
  for (int i = 0; i < looks; ++i)
    steps.push_back(observe(
        running({reexec(true, true, parent + i * parentStep), reexec(false, false, child + i * childStep)})));
  return steps;
}
// Joins two runs of steps, the left one first, so that reexecLooks() can be placed before or after
// a restore. The left side is taken by value and grows; the right side is copied.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// sigchld-guard's process, SIGCHLD caught or not.
ProcessFacts guard(long cpu, std::uint64_t blocked, bool caught, bool ownProgram = true) {
  // sigchld-guard goes wrong quietly if SIGCHLD can no longer reach its handler, because it then
  // prints nothing. The mask and the caught set are therefore chosen case by case.
  ProcessFacts p = process(true, cpu);
  p.blocked = blocked;
  // If `caught` is false the set stays as it was. One such look is accepted at the start, before
  // the handler is set, as in SigchldGuardHandlerGone; there the fault comes only after a look
  // that caught the signal is followed by two that do not.
  if (caught) p.caught = bit(SIGCHLD);
  p.ownProgram = ownProgram;
  return p;
}

// Stops after "cells " so that a case can add the two counts: ctorPass + "2 2\n" is the whole
// second pass. LIB3 comes before LIB4 because the judge holds the guest to that order.
const std::string ctorPass = "    In LIB3::print_constructor\n    In LIB4::print_constructor\ncells ";

// Transcripts of each guest, good runs next to the faults they resemble. The reasons are compared
// word for word, so a change of wording in a judge has to be repeated here. A new case is written
// as name, guest, steps, reason and, if wanted, progress.
std::vector<JudgeCase> cases() {
  const auto abort = ExitStatus::killedBy(SIGABRT);
  // The guest's main process has exited with status 0 and no process is left. For the request
  // guests this is the proper end, but only once their output is complete: CkptRequestCutShort
  // ends the same way and is a fault.
  const auto done = endedWith(true, ExitStatus::exitedWith(0));
  // Progress counts finished units, not what was begun. In TickSlowCounts the "  4" has no closing
  // space yet, so progress is 3. In ShmPingpongOnAPipe a third Server line waits for its answer,
  // so progress is 2. MsgqPingpongOddNumbers ends at 3 with progress 2, since it counts exchanges
  // and not the numbers printed. Texts with a NUL byte are built with an explicit length, as a
  // plain literal would end at it.
  return {
      // tick-slow, tick-fast
      {"TickSlowCounts", "tick-slow", {out("  1   2   3   4"), observe(running({process(true)}))}, "", 3},
      {"TickSlowRestartedFromScratch",
       "tick-slow",
       {out("  1   2 "), restore(), out("  1 ")},
       "count went from 2 to 1 after the restore: the guest started afresh"},
      {"TickSlowRepeats", "tick-slow", {out("  1   2   2 ")}, "count went from 2 to 2"},
      {"TickSlowStartsElsewhere", "tick-slow", {out("  5 ")}, "count started at 5, not 1"},
      {"TickSlowGrowsTheField",
       "tick-slow",
       {out([] {
         std::string t;
         // A space, a field two wide and a space: 1 gives "  1 " and 10 gives " 10 ". From 100 on
         // the number outgrows the field and " 100 " is five characters long, which a judge
         // expecting a fixed width would refuse. The run goes to 101 so that more than one such
         // number is read.
         for (int i = 1; i <= 101; ++i) t += (i < 10 ? "  " : " ") + std::to_string(i) + " ";
         return t;
       }())},
       "",
       101},
      {"TickSlowEnds",
       "tick-slow",
       {out("  1 "), observe(endedWith(true, ExitStatus::killedBy(SIGSEGV)))},
       "the counter killed by SIGSEGV"},
      {"TickFastCountsWholeLines", "tick-fast", {out(" 1\n 2\n 3\n 4")}, "", 3},
      {"TickFastLosesABuffer", "tick-fast", {out(" 1\n 2\n 9\n")}, "count went from 2 to 9"},
      {"TickFastWrongField", "tick-fast", {out(" 1\n2\n")}, "count 2 printed as \"2\\n\", not \" 2\\n\""},
      {"TickFastGarbage", "tick-fast", {out(" 1\nxx\n")}, "unexpected output \"xx\\n\" after count 1"},
      // pty-echo
      {"PtyEchoWrapsAfterZ", "pty-echo", {out(echoes('A', 28)), observe(pair(0))}, "", 28},
      {"PtyEchoPacketModeLost",
       "pty-echo",
       {out(echoes('A', 2)), restore(), out("C\r\r\n")},
       "packet mode lost: echo C arrived without a status byte after the restore"},
      {"PtyEchoLetterSkipped", "pty-echo", {out(echoes('A', 1) + echoes('C', 1))}, "echo went from A to C"},
      {"PtyEchoChildOutOfOrder",
       "pty-echo",
       {out(echoes('A', 3)), observe(running({process(true), zombie(false, ExitStatus::exitedWith(100))}))},
       "child exited with status 100: letter out of order"},
      {"PtyEchoStatusPacketBeforeAnEcho",
       "pty-echo",
       {out(echoes('A', 1) + "\x01" + echoes('B', 1))},
       "status packet \"\\x01\" arrived where an echo was due"},
      {"PtyEchoNulInTheEchoAfterRestore",
       "pty-echo",
       {out(echoes('A', 1)), restore(),
        out("packet mode character seen\r\n" + std::string("\0B\r\r\r\n", 6))},
       "a NUL byte arrived as data where an echo was due after the restore: \"\\x00B\""},
      {"PtyEchoChildReadFails",
       "pty-echo",
       {out(echoes('A', 1)), err("read: Input/output error\n"),
        observe(running({process(true), zombie(false, ExitStatus::exitedWith(1))}))},
       "child exited with status 1 (standard error: \"read: Input/output error\")"},
      // shm-pingpong, msgq-pingpong
      {"ShmPingpongOnAPipe",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nShmid: 5\nClient: 1\nServer: 2\nClient: 2\nServer: 3\n"), observe(pair(0))},
       "",
       2},
      {"ShmPingpongClientAhead",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nClient: 1\nClient: 2\n")},
       "Client line for 2 before Server line for 2"},
      {"ShmPingpongServerSkips",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nClient: 1\nServer: 3\n")},
       "Server went from 1 to 3"},
      {"ShmPingpongServerBeforeAnswer",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nServer: 2\n")},
       "Server line for 2 before Client line for 1"},
      {"ShmPingpongTwoSegments",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nShmid: 6\n")},
       "unexpected \"Shmid: 6\""},
      {"ShmPingpongAttachFails",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\n"), err("Child: shmat: Invalid argument\n"),
        observe(running({process(true), zombie(false, abort)}))},
       "child killed by SIGABRT (standard error: \"Child: shmat: Invalid argument\")"},
      {"ShmPingpongEndsAfterTheLast",
       "shm-pingpong",
       {out("Shmid: 5\n" +
            [] {
              // The exchange runs to its last number, 99999, after which an exit with status 0 is
              // the expected end and no fault. The same exit earlier in the run is not what this
              // case covers.
              std::string t;
              for (int i = 1; i <= 99999; ++i)
                t += "Server: " + std::to_string(i) + "\nClient: " + std::to_string(i) + "\n";
              return t;
            }()),
        observe(endedWith(true, ExitStatus::exitedWith(0)))},
       "",
       99999},
      {"MsgqPingpongOddNumbers",
       "msgq-pingpong",
       {out("Server: 1\nClient: 1\nServer: 3\nClient: 3\n")},
       "",
       2},
      {"MsgqPingpongEvenNumber",
       "msgq-pingpong",
       {out("Server: 1\nClient: 1\nServer: 2\n")},
       "Server went from 1 to 2"},
      {"MsgqPingpongRepeatsAfterRestore",
       "msgq-pingpong",
       {out("Server: 1\nClient: 1\n"), restore(), out("Client: 1\n")},
       "Client line for 1 repeated after the restore"},
      // Its queue holds the one message the exchange is at, at most.
      {"MsgqPingpongQueueKeepsPace",
       "msgq-pingpong",
       {inspect(queueHolding({})), out("Server: 1\n"), inspect(queueHolding({1})), out("Client: 1\n"),
        inspect(queueHolding({2})), inspect(queueHolding({})), out("Server: 3\n"), inspect(queueHolding({}))},
       "",
       1},
      {"MsgqPingpongReplyAheadOfItsRequest",
       "msgq-pingpong",
       {out("Server: 1\nClient: 1\nServer: 3\nClient: 3\n"), restore(), inspect(queueHolding({6}))},
       "the message queue with key 9977 holds a message of type 6 after the restore; at \"Client: 3\" it may "
       "hold the message of type 4 alone"},
      {"MsgqPingpongTwoMessages",
       "msgq-pingpong",
       {out("Server: 1\n"), restore(), inspect(queueHolding({2, 1}))},
       "the message queue with key 9977 holds 2 messages after the restore; at \"Server: 1\" it may hold the "
       "message of type 1 alone"},
      {"MsgqPingpongQueueGone",
       "msgq-pingpong",
       {out("Server: 1\n"), err("msgrcv failed: Invalid argument\n"),
        observe(endedWith(false, ExitStatus::exitedWith(1)))},
       "child exited with status 1 (standard error: \"msgrcv failed: Invalid argument\")"},
      // mapped-counter
      {"MappedCounterMaySkip",
       "mapped-counter",
       {out("creating temporary file in local directory: velto-shared-memory.Ab12Cd\n0 1 2 5 "),
        observe(pair(0))},
       "",
       4},
      {"MappedCounterFalls",
       "mapped-counter",
       {out("creating temporary file in local directory: velto-shared-memory.Ab12Cd\n3 4 "), restore(),
        out("2 ")},
       "value went from 4 to 2 after the restore"},
      {"MappedCounterRepeats",
       "mapped-counter",
       {out("creating temporary file in local directory: velto-shared-memory.Ab12Cd\r\n3 3 ")},
       "value 3 repeated"},
      {"MappedCounterNoStartLine",
       "mapped-counter",
       {out("0 1 2 ")},
       "output does not begin with \"creating temporary file in local directory: \""},
      {"MappedCounterBadFileName",
       "mapped-counter",
       {out("creating temporary file in local directory: velto-shared-memory.XXX\n")},
       "unexpected start-up line \"creating temporary file in local directory: velto-shared-memory.XXX\""},
      {"MappedCounterReaderGone",
       "mapped-counter",
       {out("creating temporary file in local directory: velto-shared-memory.Ab12Cd\n0 "),
        err("mmap: Cannot allocate memory\n"),
        observe(running({process(true), zombie(false, ExitStatus::exitedWith(1))}))},
       "reader exited with status 1 (standard error: \"mmap: Cannot allocate memory\")"},
      // pair-drain, pair-records
      {"PairDrainInOrder",
       "pair-drain",
       {out(drained(0, 1) + "child 1\r\n" + drained(2, 3) + "child 2\r\n"), observe(pair(0))},
       "",
       4},
      {"PairDrainByteLost",
       "pair-drain",
       {out(drained(0, 6)), restore(), out("parent 8\r\n")},
       "byte went from 6 to 8 after the restore"},
      {"PairDrainAssertion",
       "pair-drain",
       {out(drained(0, 1)),
        err("pair-drain: pair-drain.cpp:47: int main(): Assertion `count == data' failed.\n"),
        observe(endedWith(true, abort, {process(false)}))},
       "parent killed by SIGABRT: byte out of order after byte 1"},
      {"PairDrainEndOfDataEarly",
       "pair-drain",
       {out(drained(0, 5)), err("read failed: Success\n"),
        observe(endedWith(true, ExitStatus::exitedWith(1), {process(false)}))},
       "end of data after byte 5: queued bytes lost"},
      {"PairDrainEndsAfterTheLastByte",
       "pair-drain",
       {out(drained(0, 255)), err("read failed: Success\n"),
        observe(endedWith(true, ExitStatus::exitedWith(1), {process(false)}))},
       "",
       256},
      {"PairDrainChildSkips", "pair-drain", {out("child 1\nchild 3\n")}, "child line went from 1 to 3"},
      {"PairRecordsInOrder",
       "pair-records",
       {out("child read: parent(1)\r\nchild read: parent(2)\r\n"), observe(pair(0))},
       "",
       2},
      {"PairRecordsLost",
       "pair-records",
       {out("child read: parent(1)\n"), restore(), out("child read: parent(3)\n")},
       "record went from parent(1) to parent(3) after the restore"},
      // The child's reading end is held by the parent too.
      {"PairRecordsEndHeldByBoth",
       "pair-records",
       {out("child read: parent(1)\r\n"),
        inspect(
            processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Socket, "", 3, 7),
                                                     descriptor(4, ledger::Kind::Socket, "", 4, 8)})),
                              held(false, streamsAnd({descriptor(4, ledger::Kind::Socket, "", 4, 8)}))}))},
       "",
       1},
      {"PairRecordsEndNoLongerShared",
       "pair-records",
       {out("child read: parent(1)\r\n"), restore(),
        inspect(
            processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Socket, "", 3, 7)})),
                              held(false, streamsAnd({descriptor(4, ledger::Kind::Socket, "", 4, 8)}))}))},
       "the child's reading end (fd 4) is no longer held by the parent too after the restore"},
      {"PairRecordsStreamStops",
       "pair-records",
       {out("child read: parent(1)\nchild read: parent(2)\nchild done\n")},
       "child done after parent(2): the record stream stopped"},
      // popen-relay
      {"PopenRelaySameListing",
       "popen-relay",
       {out(relayPass + relayPass),
        observe(running({process(true), zombie(false, ExitStatus::exitedWith(0))}))},
       "",
       2},
      {"PopenRelayListingChanged",
       "popen-relay",
       {out(relayPass + "alpha\r\ngamma\r\n")},
       "listing changed in pass 2: \"gamma\" where \"beta\" was due"},
      // In its pause (no stream to a command open) the relay holds /dev/null alone.
      {"PopenRelayPauseHoldsDevNull",
       "popen-relay",
       {inspect(processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Pipe)}))})),
        out(relayPass),
        inspect(
            processesHolding({held(true, streamsAnd({descriptor(6, ledger::Kind::Device, "/dev/null")}))})),
        inspect(
            processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Pipe),
                                                     descriptor(4, ledger::Kind::Device, "/dev/zero")}))}))},
       "",
       1},
      {"PopenRelayPauseWithoutDevNull",
       "popen-relay",
       {out(relayPass), restore(), inspect(processesHolding({held(true, streamsAnd({}))}))},
       "the parent holds no descriptor on /dev/null after the restore, in its pause: the relay holds it from "
       "the copy of each pass to the end of its pause"},
      // From a pass's first line to the end of its pause the relay holds /dev/null: the
      // descriptor it held before a restore, gone after it, is named.
      {"PopenRelayDevNullGoneInThePause",
       "popen-relay",
       {out(relayPass),
        inspect(
            processesHolding({held(true, streamsAnd({descriptor(5, ledger::Kind::Device, "/dev/null")}))})),
        restore(), inspect(processesHolding({held(true, streamsAnd({}))}))},
       "the parent's fd 5 on /dev/null is gone after the restore, in its pause: the relay holds it from the "
       "copy of each pass to the end of its pause"},
      {"PopenRelayCopyHoldsDevNull",
       "popen-relay",
       {out("alpha\r\n"),
        inspect(processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Pipe),
                                                         descriptor(4, ledger::Kind::Device, "/dev/zero"),
                                                         descriptor(5, ledger::Kind::Device, "/dev/null"),
                                                         descriptor(6, ledger::Kind::Pipe)}))}))},
       "",
       0},
      {"PopenRelayDevNullGoneInTheCopy",
       "popen-relay",
       {out(relayPass + "alpha\r\n"),
        inspect(processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Pipe),
                                                         descriptor(4, ledger::Kind::Device, "/dev/zero"),
                                                         descriptor(5, ledger::Kind::Device, "/dev/null"),
                                                         descriptor(6, ledger::Kind::Pipe)}))})),
        restore(),
        inspect(processesHolding({held(true, streamsAnd({descriptor(3, ledger::Kind::Pipe),
                                                         descriptor(4, ledger::Kind::Device, "/dev/zero"),
                                                         descriptor(6, ledger::Kind::Pipe)}))}))},
       "the parent's fd 5 on /dev/null is gone after the restore, with pass 2 part-way out: the relay holds "
       "it "
       "from the copy of each pass to the end of its pause"},
      {"PopenRelayPauseHoldingMore",
       "popen-relay",
       {out(relayPass), inspect(processesHolding(
                            {held(true, streamsAnd({descriptor(4, ledger::Kind::Device, "/dev/zero"),
                                                    descriptor(6, ledger::Kind::Device, "/dev/null")}))}))},
       "in its pause the relay holds fd 4 (/dev/zero), fd 6 (/dev/null) besides its standard streams, where "
       "/dev/null alone is due"},
      {"PopenRelayEnds",
       "popen-relay",
       {out(relayPass), err("popen: Too many open files\n"),
        observe(endedWith(true, ExitStatus::exitedWith(1)))},
       "the relay exited with status 1 (standard error: \"popen: Too many open files\")"},
      // maps-scan, sigchld-guard, thread-own-stack
      {"MapsScanBusyAndWhole", "maps-scan", {observe(pair(10)), observe(pair(20)), observe(pair(30))}, "", 2},
      {"MapsScanStoppedMakesNoProgress",
       "maps-scan",
       {observe(pair(10)), observe(pair(10)), observe(pair(10))},
       "",
       0},
      // fd 3 of both is one open file description on the parent's maps file.
      {"MapsScanSharesItsDescription",
       "maps-scan",
       {observe(pair(10)),
        inspect(processesHolding(
            {held(true, streamsAnd({descriptor(3, ledger::Kind::File, "/proc/2/maps", 9)})),
             held(false, streamsAnd({descriptor(3, ledger::Kind::File, "/proc/2/maps", 9)}))}))},
       ""},
      {"MapsScanTwoDescriptions",
       "maps-scan",
       {restore(), inspect(processesHolding(
                       {held(true, streamsAnd({descriptor(3, ledger::Kind::File, "/proc/2/maps", 9)})),
                        held(false, streamsAnd({descriptor(3, ledger::Kind::File, "/proc/2/maps", 10)}))}))},
       "the parent's fd 3 and the child's fd 3 are two open file descriptions after the restore, not one"},
      // A launch's shell and the command it runs hold nothing of the guest's.
      {"MapsScanLaunchReadAsItIs",
       "maps-scan",
       {observe(pair(10)), inspect(processesHolding({launched(held(true, streamsAnd({}))),
                                                     launched(held(false, streamsAnd({})))}))},
       ""},
      {"MapsScanPrints", "maps-scan", {observe(pair(10)), out("x")}, "maps-scan printed \"x\""},
      {"MapsScanChildEnds",
       "maps-scan",
       {observe(pair(10)), observe(running({process(true, 20), zombie(false, ExitStatus::exitedWith(0))}))},
       "its child exited with status 0"},
      {"MapsScanChildVanishes",
       "maps-scan",
       {observe(pair(10)), observe(running({process(true, 20)}))},
       "maps-scan has 1 processes, expected 2"},
      {"SigchldGuardSilent",
       "sigchld-guard",
       {observe(running({guard(1, 0, true)})), observe(running({guard(2, 0, true)}))},
       "",
       1},
      {"SigchldGuardReport",
       "sigchld-guard",
       {observe(running({guard(1, 0, true)})), out(sigchldReport),
        observe(endedWith(true, ExitStatus::exitedWith(1)))},
       "SIGCHLD reached the guest"},
      // A SIGCHLD that could no longer reach the handler: blocked, or the handler gone
      // (seen twice: the very start comes before it).
      {"SigchldGuardBlocked",
       "sigchld-guard",
       {observe(running({guard(1, 0, true)})), restore(), observe(running({guard(2, bit(SIGCHLD), true)}))},
       "SIGCHLD is blocked in sigchld-guard after the restore"},
      {"SigchldGuardHandlerGone",
       "sigchld-guard",
       {observe(running({guard(1, 0, false)})), observe(running({guard(2, 0, true)})),
        observe(running({guard(3, 0, false)})), observe(running({guard(4, 0, false)}))},
       "sigchld-guard no longer catches SIGCHLD"},
      // A launch's shell, not yet the guest, has signals of its own.
      {"SigchldGuardLaunchedThroughAShell",
       "sigchld-guard",
       {observe(running({guard(1, bit(SIGCHLD), false, false)})),
        observe(running({guard(2, bit(SIGCHLD), false, false)})), observe(running({guard(3, 0, true)}))},
       ""},
      {"SigchldGuardNeverRan", "sigchld-guard", {}, "sigchld-guard never had its 1 process(es)"},
      {"ThreadOwnStackOneWorker",
       "thread-own-stack",
       {observe(running({process(true, 1, 2)})), observe(running({process(true, 2, 1)}))},
       "",
       1},
      {"ThreadOwnStackWorkerStillExiting",
       "thread-own-stack",
       {observe(running({process(true, 1, 3)})), observe(running({process(true, 2, 2)})),
        observe(running({process(true, 3, 3)})), observe(running({process(true, 4, 2)}))},
       "",
       3},
      {"ThreadOwnStackTwoWorkers",
       "thread-own-stack",
       {observe(running({process(true, 1, 3)})), observe(running({process(true, 2, 3)})),
        observe(running({process(true, 3, 3)}))},
       "thread-own-stack has 3 threads, at most 2 allowed"},
      {"ThreadOwnStackCreateFails",
       "thread-own-stack",
       {observe(running({process(true, 1)})),
        err("error creating thread: Resource temporarily unavailable\n"),
        observe(endedWith(true, ExitStatus::exitedWith(255)))},
       "thread-own-stack exited with status 255 (standard error: \"error creating thread: Resource "
       "temporarily "
       "unavailable\")"},
      // signal-storm, reexec-signal
      {"SignalStormOneAlarm",
       "signal-storm",
       {observe(running({storm(1, stormMask)})), out("yay signals!!!\r\n"),
        observe(running({storm(2, stormMask)})), observe(running({storm(3, stormMask)}))},
       "",
       2},
      {"SignalStormAlarmTwice",
       "signal-storm",
       {out("yay signals!!!\r\n"), restore(), out("yay signals!!!\r\n")},
       "\"yay signals!!!\" printed again: the alarm fired twice after the restore; it is set only at the "
       "start: "
       "the guest started afresh"},
      {"SignalStormAlarmNeverFires",
       "signal-storm",
       {observe(running({storm(1, stormMask)}))},
       "the alarm never fired: no \"yay signals!!!\" line"},
      {"SignalStormAlarmBlockedFromTheStart",
       "signal-storm",
       {observe(running({storm(1, stormMask | bit(SIGALRM))})),
        observe(running({storm(2, stormMask | bit(SIGALRM))}))},
       "the alarm never fired: no \"yay signals!!!\" line, and SIGALRM is blocked"},
      // A launch's shell, not yet the guest, blocks nothing.
      {"SignalStormLaunchedThroughAShell",
       "signal-storm",
       {observe(running({shell()})), observe(running({shell()})), observe(running({storm(1, stormMask)})),
        out("yay signals!!!\r\n"), observe(running({storm(2, stormMask)})),
        observe(running({storm(3, stormMask)}))},
       "",
       2},
      {"SignalStormMaskLost",
       "signal-storm",
       {out("yay signals!!!\n"), observe(running({storm(1, stormMask)})), restore(),
        observe(running({storm(1, stormMask)})), observe(running({storm(2, stormMask & ~bit(SIGUSR2))}))},
       "SIGUSR2 is no longer blocked after the restore"},
      // Once the alarm has been handled (its line seen, SIGALRM no longer blocked since),
      // SIGALRM stays unblocked.
      {"SignalStormAlarmBlocked",
       "signal-storm",
       {out("yay signals!!!\r\n"), observe(running({storm(1, stormMask)})),
        observe(running({storm(2, stormMask)})), restore(), observe(running({storm(3, stormMask)})),
        observe(running({inAlarmHandler(4)}))},
       "SIGALRM is blocked after the restore"},
      // Its line printed just before a checkpoint and SIGALRM blocked in what came back:
      // never seen unblocked since, yet blocked look after look while the process runs on.
      {"SignalStormAlarmBlockedOnceItsHandlerRan",
       "signal-storm",
       {observe(running({storm(1, stormMask)})), out("yay signals!!!\r\n"), restore(),
        observe(running({storm(2, stormMask | bit(SIGALRM))})),
        observe(running({storm(3, stormMask | bit(SIGALRM))})),
        observe(running({storm(4, stormMask | bit(SIGALRM))})),
        observe(running({storm(5, stormMask | bit(SIGALRM))})),
        observe(running({storm(6, stormMask | bit(SIGALRM))}))},
       "SIGALRM is blocked, though its handler has run"},
      // Inside the alarm handler (held there for a checkpoint, say) everything is blocked,
      // before its line and after it until the handler returns.
      {"SignalStormInItsAlarmHandler",
       "signal-storm",
       {observe(running({storm(1, stormMask)})), observe(running({inAlarmHandler(2)})), restore(),
        observe(running({inAlarmHandler(3)})), out("yay signals!!!\r\n"),
        observe(running({inAlarmHandler(4)})), observe(running({storm(5, stormMask)})),
        observe(running({storm(6, stormMask)}))},
       "",
       4},
      {"ReexecSignalBothLoop",
       "reexec-signal",
       {out(repeat("signal 10 received.\r\n", 4)),
        observe(running({reexec(true, true), reexec(false, false)}))},
       "",
       4},
      {"ReexecSignalMarkerLost",
       "reexec-signal",
       {out("signal 10 received.\n"), restore(),
        observe(running({reexec(true, false), reexec(false, false)}))},
       "expected the re-executed parent (IS_CHILD=true) and its child (no IS_CHILD), found 0 and 2 after the "
       "restore"},
      // Each process is held to its own progress and signal state: the lines do not say
      // which one printed them.
      {"ReexecSignalBothWriteOn", "reexec-signal",
       std::vector<Step>{out(repeat("signal 10 received.\r\n", 8))} + reexecLooks(20, 1, 1, 1, 1) +
           std::vector<Step>{restore()} + reexecLooks(20, 0, 1, 0, 1),
       "", 8},
      {"ReexecSignalChildStopsWriting", "reexec-signal",
       std::vector<Step>{out("signal 10 received.\r\n"), restore()} + reexecLooks(13, 1, 1, 4, 0),
       "the child has made no write call in 12 looks a quarter of a second apart: its \"signal 10 "
       "received.\" "
       "lines stopped after the restore"},
      {"ReexecSignalChildBlocksSIGUSR1",
       "reexec-signal",
       {out("signal 10 received.\r\n"), restore(),
        observe(running({reexec(true, true, 1), asleep(reexec(false, false, 1, bit(SIGUSR1)))})),
        observe(running({reexec(true, true, 2), asleep(reexec(false, false, 1, bit(SIGUSR1)))}))},
       "SIGUSR1 is blocked in the child after the restore"},
      // A handler kept long from a processor (running, the signal blocked) is no fault.
      {"ReexecSignalLongInItsHandler",
       "reexec-signal",
       {out("signal 10 received.\r\n"),
        observe(running({reexec(true, true, 1, bit(SIGUSR2)), reexec(false, false, 1)})),
        observe(running({reexec(true, true, 1, bit(SIGUSR2)), reexec(false, false, 2)})),
        observe(running({reexec(true, true, 1, bit(SIGUSR2)), reexec(false, false, 3)}))},
       "",
       1},
      // Inside its handler a process blocks SIGUSR1 for a moment.
      {"ReexecSignalInItsHandler",
       "reexec-signal",
       {out("signal 10 received.\r\n"),
        observe(running({reexec(true, true, 1, bit(SIGUSR1)), reexec(false, false, 1)})),
        observe(running({reexec(true, true, 2), reexec(false, false, 2)}))},
       "",
       1},
      {"ReexecSignalNoExe",
       "reexec-signal",
       {out("WARNING:  Couldn't find /proc/self/exe.  Trying to continue anyway.\n")},
       "readlink of /proc/self/exe failed"},
      {"ReexecSignalChildKilled",
       "reexec-signal",
       {out("signal 10 received.\n"),
        observe(running({reexec(true, true), zombie(false, ExitStatus::killedBy(SIGUSR1))}))},
       "the child killed by SIGUSR1"},
      // atfork-echo, atfork-thread
      {"AtforkEchoOnATerminal",
       "atfork-echo",
       {out("Before fork\r\nAfter fork in child\r\n  0 After fork in parent\r\n  1   2 "), observe(pair(0))},
       "",
       3},
      {"AtforkEchoHandlerAgain",
       "atfork-echo",
       {out("Before fork\r\nAfter fork in parent\r\nAfter fork in child\r\n  0 "), restore(),
        out("After fork in child\r\n")},
       "fork handler line \"After fork in child\" printed again after the restore"},
      {"AtforkEchoChildFinishedEarly",
       "atfork-echo",
       {out("Before fork\r\nAfter fork in parent\r\nAfter fork in child\r\n  0 *** ERROR: child finished "
            "early.")},
       "child finished early: the parent's wait returned"},
      {"AtforkEchoCountRestarts",
       "atfork-echo",
       {out("Before fork\r\nAfter fork in child\r\n  0   1 "), restore(), out("  0 ")},
       "count went from 1 to 0 after the restore: the guest started afresh"},
      {"AtforkEchoCountBeforeHandler",
       "atfork-echo",
       {out("Before fork\r\n  0 ")},
       "child's count began before \"After fork in child\""},
      {"AtforkThreadKeepsItsThread",
       "atfork-thread",
       {out("Before fork\r\nAfter fork in child\r\n  0 "),
        observe(running({process(true), process(false, 0, 2)}))},
       "",
       1},
      {"AtforkThreadChildDying",
       "atfork-thread",
       {out("Before fork\r\nAfter fork in child\r\n  0 "),
        observe(running({process(true), process(false, 0, 1)})),
        observe(running({process(true), zombie(false, ExitStatus::killedBy(SIGKILL))}))},
       "",
       1},
      {"AtforkThreadLosesItsThread",
       "atfork-thread",
       {out("Before fork\r\nAfter fork in child\r\n  0 "), restore(),
        observe(running({process(true), process(false, 0, 1)})),
        observe(running({process(true), process(false, 0, 1)}))},
       "child has 1 thread(s), expected 2 (the counter and the thread its fork handler started) after the "
       "restore"},
      // ckpt-request, libckpt-request
      {"CkptRequestNative",
       "ckpt-request",
       {out(onTerminal(programBanner + notLaunched + notRunning + finalLine)), observe(done)},
       "",
       1},
      {"CkptRequestCheckpointTaken",
       "ckpt-request",
       {out(programBanner + taken + finalLine + hint), observe(done)},
       "",
       1},
      {"CkptRequestRestarted",
       "ckpt-request",
       {out(programBanner), restore(), out(restarting + finalLine), observe(done)},
       "",
       1},
      {"CkptRequestHintWithoutCheckpoint",
       "ckpt-request",
       {out(programBanner + notLaunched + notRunning + finalLine + hint)},
       "output departs from the request flow after \" done executing.  Successfully exiting.\\n\": \"*** "
       "Execute "
       "./velto_restart_script.sh to restart.\\n\""},
      {"CkptRequestCutShort",
       "ckpt-request",
       {out(programBanner + notLaunched), observe(done)},
       "the client ended with its output incomplete after \" to not be running under velto_launch.\\n\\n\""},
      {"CkptRequestFails",
       "ckpt-request",
       {out(programBanner), observe(endedWith(true, abort))},
       "the client killed by SIGABRT"},
      {"CkptRequestStillRunning",
       "ckpt-request",
       {out(programBanner), observe(running({process(true)}))},
       "the client had not ended"},
      {"LibckptRequestThreeCalls",
       "libckpt-request",
       {out(repeat(libraryBanner + notLaunched + notRunning + finalLine, 3)), observe(done)},
       "",
       3},
      {"LibckptRequestTwoCalls",
       "libckpt-request",
       {out(repeat(libraryBanner + notLaunched + notRunning + finalLine, 2)), observe(done)},
       "the client ended with its output incomplete after \" done executing.  Successfully exiting.\\n\""},
      {"LibckptRequestProgramBanner",
       "libckpt-request",
       {out(programBanner)},
       "output departs from the request flow after \"\\n\\n\\n\\n\": \"\\n\\n CHECKPOINT PROGRAM CALLED "
       "\\n\\n\\n\\n\\n\\n\\n\\n\""},
      // twin hosts
      {"CellTwinsCount",
       "libcell",
       {out("cells 1 1\ncells 2 2\ncells 3 3\n"), observe(running({process(true)}))},
       "",
       3},
      {"CellTwinsWrongLibrary",
       "libcell",
       {out("cells 1 1\ncells 3 2\n")},
       "cells 3 and 2 differ: a call reached the wrong twin"},
      {"CellTwinsForget",
       "libcell",
       {out("cells 1 1\n"), restore(), out("cells 1 1\n")},
       "cells went from 1 to 1 after the restore: the guest started afresh"},
      {"CtorTwinsAnnounce",
       "libctor",
       {out(ctorPass + "1 1\n" + ctorPass + "2 2\n"),
        observe(running({process(true), zombie(false, ExitStatus::exitedWith(0))}))},
       "",
       2},
      {"CtorTwinsOutOfOrder",
       "libctor",
       {out("    In LIB4::print_constructor\n")},
       "\"    In LIB4::print_constructor\" where \"    In LIB3::print_constructor\" was due"},
      {"CtorTwinsLineMissing",
       "libctor",
       {out("    In LIB3::print_constructor\ncells 1 1\n")},
       "\"cells 1 1\" where \"    In LIB4::print_constructor\" was due"},
  };
}

// A program run anew at a restore instead of restored: its start-up line or the first
// value of a count shows again, and the reason says the guest started afresh. Only what
// came back to the start is put down to that.
std::vector<JudgeCase> freshStarts() {
  const auto done = endedWith(true, ExitStatus::exitedWith(0));
  // The end of the file name is random in each run. MappedCounterStartUpLineAgain therefore
  // restarts with a different ending, Xy34Zw, so the judge has to know the line by its form.
  // Repeated with no restore between, the same line is only "unexpected output".
  const std::string startUp = "creating temporary file in local directory: velto-shared-memory.Ab12Cd\n";
  // One complete library call; libckpt-request makes three. LibckptRequestFirstCallAgain has one
  // before the restore and two after it, which fills all three, so the departure shows only at the
  // fourth banner. Since the output after the restore, read alone, is a proper start of the flow,
  // the reason says the guest started afresh. With "garbage" in its place it does not.
  const std::string flow = libraryBanner + notLaunched + notRunning + finalLine;
  // A restore may fall inside an unfinished line. In TickFastCutShortThenFromOne " 4" is left over
  // and " 1" follows, which must be read as a new count 1, while " 4" followed by " 9" is quoted
  // as one piece, " 4 9\n". In CkptRequestBannerAgain the first newline of the second banner also
  // fits the start of the next message, so nine newlines are quoted as matched and the departure
  // begins at the second one.
  return {
      {"TickFastCutShortThenFromOne",
       "tick-fast",
       {out(" 1\n 2\n 3\n 4"), restore(), out(" 1\n 2\n")},
       "count went from 3 to 1 after the restore (count 4 was cut short as \" 4\"): the guest started "
       "afresh"},
      {"TickFastBackToOneWithoutARestore", "tick-fast", {out(" 1\n 2\n 1\n")}, "count went from 2 to 1"},
      {"TickFastCutShortThenElsewhere",
       "tick-fast",
       {out(" 1\n 2\n 3\n 4"), restore(), out(" 9\n")},
       "unexpected output \" 4 9\\n\" after count 3 after the restore"},
      {"PtyEchoBackToA",
       "pty-echo",
       {out(echoes('A', 5)), restore(), out(echoes('A', 1))},
       "echo went from E to A after the restore: the guest started afresh"},
      {"ShmPingpongShmidAgain",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\nShmid: 5\nClient: 1\nServer: 2\nClient: 2\n"), restore(),
        out("Shmid: 5\nServer: 1\n")},
       "the start-up line \"Shmid: 5\" was printed again after the restore: the guest started afresh"},
      {"ShmPingpongServerOneAgainBeforeTheFirstAnswer",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\n"), restore(), out("Shmid: 5\nServer: 1\n")},
       "Server line for 1 printed again after the restore: the guest started afresh"},
      {"ShmPingpongChildHeaderAfterRestore",
       "shm-pingpong",
       {out("Shmid: 5\nServer: 1\n"), restore(), out("Shmid: 5\nClient: 1\nServer: 2\n")},
       "",
       1},
      {"MsgqPingpongServerBackToOne",
       "msgq-pingpong",
       {out("Server: 1\nClient: 1\nServer: 3\n"), restore(), out("Server: 1\n")},
       "Server went from 3 to 1 after the restore: the guest started afresh"},
      {"MappedCounterStartUpLineAgain",
       "mapped-counter",
       {out(startUp + "0 1 2 "), restore(),
        out("creating temporary file in local directory: velto-shared-memory.Xy34Zw\n0 ")},
       "the start-up line \"creating temporary file in local directory: velto-shared-memory.Xy34Zw\" was "
       "printed again after the restore: the guest started afresh"},
      {"MappedCounterFirstValueAgain",
       "mapped-counter",
       {out(startUp + "0 1 2 "), restore(), out("0 ")},
       "value went from 2 to 0 after the restore: the guest started afresh"},
      {"MappedCounterStartUpLineAgainWithoutARestore",
       "mapped-counter",
       {out(startUp + "0 1 " + startUp)},
       "unexpected output \"creating\""},
      {"PairDrainByteBackToZero",
       "pair-drain",
       {out(drained(0, 3) + "child 1\r\nchild 2\r\n"), restore(), out("parent 0\r\n")},
       "byte went from 3 to 0 after the restore: the guest started afresh"},
      {"PairDrainChildBackToOne",
       "pair-drain",
       {out(drained(0, 1) + "child 1\r\nchild 2\r\n"), restore(), out("child 1\r\n")},
       "child line went from 2 to 1 after the restore: the guest started afresh"},
      {"PairRecordsBackToOne",
       "pair-records",
       {out("child read: parent(1)\nchild read: parent(2)\n"), restore(), out("child read: parent(1)\n")},
       "record went from parent(2) to parent(1) after the restore: the guest started afresh"},
      {"SignalStormSecondAlarmWithoutARestore",
       "signal-storm",
       {out("yay signals!!!\r\nyay signals!!!\r\n")},
       "\"yay signals!!!\" printed again: the alarm fired twice"},
      {"ReexecSignalLooksForItsFileAgain",
       "reexec-signal",
       {out("signal 10 received.\n"), restore(),
        out("WARNING:  Couldn't find /proc/self/exe.  Trying to continue anyway.\n")},
       "readlink of /proc/self/exe failed after the restore; it is read only at the start: the guest started "
       "afresh"},
      {"AtforkEchoBeforeForkAgain",
       "atfork-echo",
       {out("Before fork\r\nAfter fork in child\r\n  0 After fork in parent\r\n  1 "), restore(),
        out("Before fork\r\nAfter fork in parent\r\nAfter fork in child\r\n  0 ")},
       "fork handler line \"Before fork\" printed again after the restore: the guest started afresh"},
      {"AtforkThreadCountBackToZero",
       "atfork-thread",
       {out("Before fork\r\nAfter fork in child\r\n  0   1   2 "), restore(), out("  0 ")},
       "count went from 2 to 0 after the restore: the guest started afresh"},
      {"CkptRequestBannerAgain",
       "ckpt-request",
       {out(programBanner), restore(), out(programBanner), observe(done)},
       "output departs from the request flow after \"\\n\\n\\n\\n CHECKPOINT PROGRAM CALLED "
       "\\n\\n\\n\\n\\n\\n\\n\\n\\n\": \"\\n\\n\\n\\n\\n CHECKPOINT PROGRAM CALLED "
       "\\n\\n\\n\\n\\n\\n\\n\\n\" "
       "after the restore: the output since the restore starts the flow over: the guest started afresh"},
      {"LibckptRequestFirstCallAgain",
       "libckpt-request",
       {out(flow), restore(), out(repeat(flow, 2)), out(libraryBanner), observe(done)},
       "output departs from the request flow after \" done executing.  Successfully exiting.\\n\": "
       "\"\\n\\n\\n\\nCHECKPOINT\\n\\n\\n\\n\": the output since the restore starts the flow over: the guest "
       "started afresh"},
      {"LibckptRequestDepartsAfterARestoredCall",
       "libckpt-request",
       {out(flow), restore(), out(flow), out("garbage\n"), observe(done)},
       "output departs from the request flow after \" done executing.  Successfully exiting.\\n\": "
       "\"garbage\\n\""},
      {"CtorTwinsBackToOneFromMidPass",
       "libctor",
       {out(ctorPass + "1 1\n" + ctorPass + "2 2\n    In LIB3::print_constructor\n"), restore(),
        out(ctorPass + "1 1\n")},
       "cells went from 2 to 1 after the restore: the guest started afresh"},
      {"CtorTwinsPassBegunAgainCarriesOn",
       "libctor",
       {out(ctorPass + "1 1\n    In LIB3::print_constructor\n    In LIB4::print_constructor\n"), restore(),
        out(ctorPass + "2 2\n")},
       "unexpected output \"    In LIB3::print_constructor\" after the restore"},
      {"CtorTwinsPassBegunAgainThenNothing",
       "libctor",
       {out(ctorPass + "1 1\n    In LIB3::print_constructor\n"), restore(),
        out("    In LIB3::print_constructor\n")},
       "\"    In LIB3::print_constructor\" where \"    In LIB4::print_constructor\" was due after the "
       "restore"},
      {"CtorTwinsFirstPassBegunAgain",
       "libctor",
       {out("    In LIB3::print_constructor\n"), restore(), out(ctorPass + "1 1\n")},
       "\"    In LIB3::print_constructor\" where \"    In LIB4::print_constructor\" was due after the "
       "restore: the "
       "guest started afresh"},
      {"CtorTwinsBackToOne",
       "libctor",
       {out(ctorPass + "1 1\n" + ctorPass + "2 2\n"), restore(), out(ctorPass + "1 1\n")},
       "cells went from 2 to 1 after the restore: the guest started afresh"},
  };
}

// One test: a case and the way its output is delivered. It holds its own copy of the case, so it
// does not depend on the tables that cases() and freshStarts() return.
struct Fed {
  JudgeCase c;
  bool byteByByte;
};

// Found by GoogleTest through the type's namespace. It names the case in failure output, where a
// dump of the object's bytes would otherwise appear.
void PrintTo(const Fed& f, std::ostream* os) {
  *os << f.c.name << (f.byteByByte ? ", byte by byte" : ", whole");
}

// The fixture is empty on purpose of sharing nothing: each test makes its judge in its own body,
// so no state passes from one transcript to the next.
class Judges : public testing::TestWithParam<Fed> {};

// Plays one transcript into a new judge, step by step, then closes it and compares verdict and
// progress. The outcome must be the same for whole and split output, since both forms of a case
// carry the same expectations.
TEST_P(Judges, GiveTheVerdictOfTheirTranscript) {
  const JudgeCase& c = GetParam().c;
  auto judge = makeJudge(c.guest);
  // An ASSERT and not an EXPECT, because the judge is used right below. If no judge is made for
  // the name, the test stops here and shows the name.
  ASSERT_NE(judge, nullptr) << c.guest;
  std::string log;  // what the judge was given, for the failure message
  for (const auto& step : c.steps) {
    switch (step.kind) {
      case Step::Out:
        if (GetParam().byteByByte) {
          for (char ch : step.text) {
            // The view points at the loop variable and is valid only for this call. A judge that
            // needs the byte later, as it does for any unfinished line, has to copy it.
            judge->feed(std::string_view(&ch, 1));
            // Comes after each byte, so an empty piece arrives at every possible place in the
            // text, also in the middle of a line or between "\r" and "\n". It must change nothing.
            judge->feed("");  // a read that found nothing new
          }
        } else {
          judge->feed(step.text);
        }
        // The limit keeps the failure message readable: the output of ShmPingpongEndsAfterTheLast
        // alone is nearly 200,000 lines.
        log += "out " + quote(step.text, 200) + "\n";
        break;
      case Step::Err:
        // Standard error is kept apart from output. Its text shows up in a reason after the status
        // of a process that ended, as in "child exited with status 1 (standard error: ...)", so
        // these steps stand before the look that reports the end.
        judge->feedErrors(step.text);
        log += "err " + quote(step.text) + "\n";
        break;
      case Step::Observe:
        // Looks are separate events. Judges that compare neighbouring looks depend on how many
        // there are, so dropping or doubling one in a case can change its verdict.
        judge->observe(step.facts);
        log += "facts: " + std::to_string(step.facts.processes.size()) + " processes, " +
               std::to_string(step.facts.ended.size()) + " ended\n";
        break;
      case Step::Restore:
        // From here on the judge expects the guest to carry on where it was. The same text may get
        // a different reason on either side of this call: tick-fast going back to 1 is "count went
        // from 2 to 1" without it and "the guest started afresh" with it.
        judge->restored();
        log += "restore\n";
        break;
      case Step::Inspect:
        judge->inspect(step.ledger);
        log += "ledger: " + std::to_string(step.ledger.processes.size()) + " processes\n";
        break;
    }
  }
  // Has to come before the verdict, since some faults exist only once nothing more can follow: an
  // alarm that never fired, a client that had not ended, or a sigchld-guard that never ran, whose
  // case has no steps at all.
  judge->finish();
  Verdict v = judge->verdict();
  // An empty `fault` means the run must pass, and the judge's reason is printed if it does not.
  // Otherwise the reason must match exactly, so the right fault with the wrong number or missing
  // "after the restore" still fails the test.
  if (c.fault.empty()) {
    EXPECT_TRUE(v.ok) << "fault: " << v.reason << "\n" << log;
  } else {
    EXPECT_EQ(v.reason, c.fault) << log;
  }
  // Zero is a real expectation, used where a guest stood still or had finished nothing yet; only a
  // negative value skips the check. It applies to runs with a fault as well, if their case gives a
  // number.
  if (c.progress >= 0) {
    EXPECT_EQ(judge->progress(), c.progress) << log;
  }
}

// Each case is entered twice in a row, first whole and then byte by byte, so the suite has two
// tests for each entry of the two tables.
std::vector<Fed> allFed() {
  std::vector<Fed> all;
  // The group is a copy of the list's element, which itself cannot be changed or moved from. The
  // cost is paid once, when the tests are set up.
  for (auto group : {cases(), freshStarts()}) {
    for (auto& c : group) {
      all.push_back({c, false});
      all.push_back({c, true});
    }
  }
  return all;
}

// The last argument turns a case into the end of its test name, for example TickSlowCounts_Whole
// and TickSlowCounts_ByteByByte. A filter on the case name thus picks both forms, and one on the
// suffix picks a form for all guests.
INSTANTIATE_TEST_SUITE_P(Transcripts, Judges, testing::ValuesIn(allFed()), [](const auto& info) {
  return info.param.c.name + (info.param.byteByByte ? "_ByteByByte" : "_Whole");
});

// thread-own-stack's judge finds the guest's 1 MiB stack in /proc/PID/maps, and after a
// restore asks whether that memory is still there.
std::string mapsLine(std::uintptr_t start, std::uintptr_t end, const std::string& perms,
                     const std::string& path = "") {
  // Two 64-bit addresses take at most 16 hexadecimal digits each, so with the dash and the closing
  // zero 34 characters are needed.
  char span[40];
  // The j length modifier stands for uintmax_t, so both addresses are cast to exactly that type;
  // passing another width to snprintf would be undefined.
  snprintf(span, sizeof span, "%jx-%jx", static_cast<std::uintmax_t>(start),
           static_cast<std::uintmax_t>(end));
  // A file's device and inode; anonymous memory, named ("[heap]") or not, has zeros.
  bool file = !path.empty() && path.front() != '[';
  // Only the device and inode depend on the path; the offset is always written as zero. "[heap]"
  // therefore gets zeros like anonymous memory, and only its name tells it apart.
  std::string line = std::string(span) + " " + perms + " 00000000 " + (file ? "fe:00 332993" : "00:00 0");
  // A line without a name keeps a space after the inode, as the kernel writes it.
  // mapsLine(0x7f0000100000, 0x7f0000200000, "rw-p") gives "7f0000100000-7f0000200000 rw-p
  // 00000000 00:00 0 \n".
  return line + (path.empty() ? " \n" : "                     " + path + "\n");
}

// The guest's maps as read on this machine: the stack merged with the loader's 12 KiB
// mapping above it, a thread arena and its reserve, the heap and the main stack.
const std::uintptr_t stackAt = 0x7fb5349b8000;
// The stack line is 0x103000 bytes long: 0x100000 for the stack's 1 MiB and 0x3000 for the 12 KiB
// merged with it. The lines are in rising address order as in the real file. The one just below
// ends exactly where the stack begins and is writable too, but belongs to a file. The arena and
// its reserve fill 64 MiB from 0x7fb530000000, of which only the first 0x21000 bytes are writable.
const std::string guestMaps =
    mapsLine(0x55acb2d60000, 0x55acb2d81000, "rw-p", "[heap]") +
    mapsLine(0x7fb530000000, 0x7fb530021000, "rw-p") + mapsLine(0x7fb530021000, 0x7fb534000000, "---p") +
    mapsLine(0x7fb5349b7000, stackAt, "rw-p", "/usr/lib/x86_64-linux-gnu/libgcc_s.so.1") +
    mapsLine(stackAt, stackAt + 0x103000, "rw-p") +
    mapsLine(stackAt + 0x103000, 0x7fb534ae1000, "r--p", "/usr/lib/x86_64-linux-gnu/libc.so.6") +
    mapsLine(0x7fff01063000, 0x7fff01084000, "rw-p", "[stack]");

struct StackMapsCase {
  // Free text, spaces included, because it is only printed when the comparison fails. These cases
  // run inside one test and do not become test names.
  std::string name;
  std::string maps;
  std::vector<AddressRange> stacks;  // what ownStackMappings finds
};

// The search has to find a stack without knowing its address, so the cases set it beside mappings
// that resemble it in size, permissions or neighbours and must not be taken for it.
TEST(ThreadOwnStackMaps, FindTheStackAmongTheMappings) {
  // Any page-aligned address would do; the cases differ in size and kind. A length of 0x100000 is
  // exactly 1 MiB and counts, 0xff000 is one 4 KiB page less and does not. 0x180000 is 1.5 MiB and
  // is turned down with its reserve directly above it, and 0x801000 - 0x1000 is 8 MiB, which is
  // too much.
  const std::uintptr_t at = 0x7f0000100000;
  const StackMapsCase cases[] = {
      {"the guest's own maps, the stack merged with a neighbour", guestMaps, {{stackAt, stackAt + 0x103000}}},
      {"a mapping of exactly 1 MiB", mapsLine(at, at + 0x100000, "rw-p"), {{at, at + 0x100000}}},
      {"an arena grown past 1 MiB, its reserve above it",
       mapsLine(at, at + 0x180000, "rw-p") + mapsLine(at + 0x180000, at + 0x4000000, "---p"),
       {}},
      {"a threads-library stack of 8 MiB",
       mapsLine(at, at + 0x1000, "---p") + mapsLine(at + 0x1000, at + 0x801000, "rw-p"),
       {}},
      {"1 MiB, read-only", mapsLine(at, at + 0x100000, "r--p"), {}},
      {"1 MiB of a file", mapsLine(at, at + 0x100000, "rw-p", "/tmp/data"), {}},
      {"1 MiB of heap", mapsLine(at, at + 0x100000, "rw-p", "[heap]"), {}},
      {"less than 1 MiB", mapsLine(at, at + 0xff000, "rw-p"), {}},
      {"no maps", "", {}},
  };
  // Whole lists are compared, so an extra range fails as much as a missing one. The maps text is
  // printed as well, since the name alone does not show the addresses.
  for (const auto& c : cases) EXPECT_EQ(ownStackMappings(c.maps), c.stacks) << c.name << "\n" << c.maps;
}

// A maps text and whether the stack found before the restore still counts as present in it, at the
// same addresses.
struct StillThereCase {
  std::string name;
  std::string maps;
  bool there;
};

// This question differs from the search above: the range is known, and what matters is that each
// byte of it is still anonymous and writable. How the kernel has cut or merged the mappings makes
// no difference.
TEST(ThreadOwnStackMaps, TellWhetherTheStackIsStillThere) {
  // The range includes the 12 KiB merged above the stack, because that is what the search returns.
  // The end is the first address past it, so two mappings that meet at stackAt + 0x100000 leave no
  // gap, whereas one missing page at 0x80000 does. A mapping of just 0x100000 bytes counts as cut
  // short, being 0x3000 too small.
  const AddressRange stack{stackAt, stackAt + 0x103000};
  const StillThereCase cases[] = {
      {"the same maps", guestMaps, true},
      {"merged into a larger mapping", mapsLine(stackAt - 0x4000, stackAt + 0x200000, "rw-p"), true},
      {"in two mappings side by side",
       mapsLine(stackAt, stackAt + 0x100000, "rw-p") +
           mapsLine(stackAt + 0x100000, stackAt + 0x103000, "rw-p"),
       true},
      {"with a hole in it",
       mapsLine(stackAt, stackAt + 0x80000, "rw-p") + mapsLine(stackAt + 0x81000, stackAt + 0x103000, "rw-p"),
       false},
      {"cut short", mapsLine(stackAt, stackAt + 0x100000, "rw-p"), false},
      {"mapped elsewhere", mapsLine(stackAt + 0x10000000, stackAt + 0x10103000, "rw-p"), false},
      {"made read-only", mapsLine(stackAt, stackAt + 0x103000, "r--p"), false},
      {"a file mapped there", mapsLine(stackAt, stackAt + 0x103000, "rw-p", "/tmp/data"), false},
  };
  // The range stays the same throughout and only the maps change, so a failure points to how the
  // mappings were read.
  for (const auto& c : cases)
    EXPECT_EQ(anonymousWritable(c.maps, stack), c.there) << c.name << "\n" << c.maps;
}

// Every guest of the catalogue has a judge and a window it can show progress in.
TEST(Catalog, EveryGuestHasAJudgeAndAWindow) {
  // The checks below do not stop at the first failure and each prints the entry's name, so one run
  // shows all entries that need attention.
  for (const auto& entry : catalog()) {
    // The entry holds a way to make a judge and not the judge itself, so the call is what is
    // tested here.
    EXPECT_NE(entry.judge(), nullptr) << entry.name;
    // With a window of zero length a guest would have no time in which to show progress.
    EXPECT_GT(entry.window.count(), 0) << entry.name;
    // A minimum of 0 would be met by a guest that stands still, whose judge can report progress 0
    // without a fault, as maps-scan's does.
    EXPECT_GE(entry.minProgress, 1) << entry.name;
    EXPECT_FALSE(entry.description.empty()) << entry.name;
  }
}

}  // namespace
