// pty-echo: the letters and their echoes through a packet-mode master, how the two kinds
// of output leave the parent, how each side ends when the other is gone, and where its
// terminals are numbered as the driver runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "judges/catalog.hpp"
#include "procfs.hpp"
#include "terminals.hpp"

namespace {

using namespace suite;
using namespace suite::test;

const std::string kMessage = "packet mode character seen\n";

// The echo of the n-th letter (from 0) as it reaches the parent's standard output: the
// upper-case letter and the newline, which the slave's output processing turns into a
// carriage return and a newline.
std::string echoOf(int n, const char* text = "?\r\n") {
  std::string echo = text;
  echo[0] = static_cast<char>('A' + n % 26);
  return echo;
}

std::string echoes(int from, int to, const char* text = "?\r\n") {
  std::string all;
  for (int n = from; n < to; ++n) all += echoOf(n, text);
  return all;
}

// `count` message lines, as the stream buffer holds them.
std::string messages(int count) {
  std::string all;
  for (int n = 0; n < count; ++n) all += kMessage;
  return all;
}

// Whether `bytes` is the start of the echo stream, each echo as `text` shows it.
bool startsTheEchoStream(const std::string& bytes, const char* text) {
  return bytes == echoes(0, static_cast<int>(bytes.size() / 3 + 1), text).substr(0, bytes.size());
}

// The forked child: the guest's second process.
pid_t childOf(Guest& guest) {
  std::vector<pid_t> pids;
  guest.waitUntil([&] { return (pids = guest.processes()).size() >= 2; }, 10s);
  return pids.size() >= 2 ? pids[1] : -1;
}

// The descriptor number in `pid` whose target starts with `prefix`, or -1.
int descriptorOn(pid_t pid, const std::string& prefix) {
  for (auto& [fd, target] : proc::openFiles(pid)) {
    if (target.rfind(prefix, 0) == 0) return fd;
  }
  return -1;
}

// The slave side, opened afresh from its device path (the child holds the only other
// descriptor on it).
int openSlave(pid_t child) {
  int fd = descriptorOn(child, "/dev/pts/");
  if (fd < 0) return -1;
  std::string path = proc::openFiles(child)[fd];
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// A copy of the parent's master descriptor: the same open file, so the same modes.
int copyOfMaster(pid_t parent) {
  int masterFd = descriptorOn(parent, "/dev/ptmx");
  if (masterFd < 0) masterFd = descriptorOn(parent, "/dev/pts/ptmx");
  if (masterFd < 0) return -1;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  if (pidfd < 0) return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, masterFd, 0));
  close(pidfd);
  return fd;
}

// Closes a descriptor of the test's own when the test ends, passed or failed.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The descriptor number in `pid` whose target is `path`, or -1.
int descriptorAt(pid_t pid, const std::string& path) {
  for (auto& [fd, target] : proc::openFiles(pid)) {
    if (target == path) return fd;
  }
  return -1;
}

// An echo normally reaches the master as one packet, but the slave's output processing
// hands over the letter and the carriage return and newline in two steps: a parent that
// reads in between (on a loaded machine) gets two packets, each announced. The echo
// stream itself stays whole.
//
// The runs that need many echoes shorten each second of the guest's sleeps to a
// millisecond (fastSleep): the pace of the exchange does not change its outcome, since
// the parent re-reads until each echo is there.

using PtyEcho = GuestTest;

// On a terminal each message line goes out at once, ahead of the data of its packet.
TEST_F(PtyEcho, OnATerminalAnnouncesEachPacketBeforeItsData) {
  auto& guest = start("pty-echo", fastSleep({.output = Output::Terminal}));
  const std::string announced = "packet mode character seen\r\n";
  std::string whole;   // the output up to the end of its last echo
  std::string stream;  // the same without its message lines
  size_t packets = 0;
  auto split = [&] {
    whole = guest.output().substr(0, guest.output().rfind("\r\r\n") + 3);
    stream.clear();
    packets = 0;
    for (size_t at = 0; at < whole.size();) {
      if (whole.compare(at, announced.size(), announced) == 0) {
        ++packets;
        at += announced.size();
      } else {
        stream += whole[at++];
      }
    }
    return stream.size() >= 80 * 4;
  };
  ASSERT_TRUE(guest.waitUntil(split, 20s));
  // The echo's newline gains one more carriage return on the guest's own terminal.
  EXPECT_TRUE(startsTheEchoStream(stream, "?\r\r\n"));
  EXPECT_TRUE(std::regex_match(whole, std::regex("(packet mode character seen\r\n[A-Z\r\n]+)+")));
  EXPECT_GE(packets, 80u);
  EXPECT_EQ(guest.errors(), "");
}

// On a pipe the echoes go out at once, and the message lines only when their 4096-byte
// buffer fills: 151 whole lines and the start of the next (normally when the 152nd
// letter is echoed, so after more than five wraps of the alphabet).
TEST_F(PtyEcho, OnAPipeWritesMessageLinesOnlyInFullBuffers) {
  auto& guest = start("pty-echo", fastSleep());
  size_t block = std::string::npos;
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        block = guest.output().find("packet");
        return block != std::string::npos && guest.output().size() >= block + 4096 + 3 * 26;
      },
      20s));
  const std::string& out = guest.output();
  EXPECT_EQ(out.substr(block, 4096), messages(152).substr(0, 4096));
  EXPECT_GE(block, 3u * 26) << "message lines came out early";
  EXPECT_LE(block, 3u * 151);
  const std::string stream = out.substr(0, block) + out.substr(block + 4096, 3 * 26);
  EXPECT_TRUE(startsTheEchoStream(stream, "?\r\n"));
  EXPECT_EQ(guest.errors(), "");
}

// Run as the driver runs it (the catalog's options), pty-echo numbers its terminals in a
// devpts instance of its own: its terminal, which this side reads, is the instance's
// first pair and the pair it opens the second, index 1, while this side holds a terminal
// of that index itself. Its /dev/ptmx is that instance's. So a checkpointer that restores
// the pair under its index in a fresh instance finds it free, whatever terminals the
// machine has.
TEST_F(PtyEcho, AsTheDriverRunsItNumbersItsTerminalsInAnInstanceOfItsOwn) {
  const judges::GuestEntry* entry = judges::findGuest("pty-echo");
  ASSERT_NE(entry, nullptr);
  Options options = judges::optionsFor(*entry, {});
  EXPECT_TRUE(options.ownTerminals);
  std::vector<Fd> held = holdTerminalIndex(1);
  ASSERT_TRUE(std::filesystem::exists("/dev/pts/1")) << "index 1 is not taken on this side";
  auto& guest = start("pty-echo", std::move(options));
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(guest.waitForOutput("A\r\r\n", 10s));

  const pid_t parent = guest.pid();
  const int master = descriptorOn(parent, "/dev/ptmx");
  ASSERT_GE(master, 0) << "no master in the parent";
  EXPECT_EQ(ttyIndex(parent, master), 1);
  const std::string own = mountOf(parent, master);
  EXPECT_THAT(own, testing::StartsWith("devpts "));
  EXPECT_NE(own, "devpts " + deviceOf("/dev/pts")) << "the pair is numbered in this side's instance";
  const int slave = descriptorAt(child, "/dev/pts/1");
  ASSERT_GE(slave, 0) << "the child holds no /dev/pts/1";
  EXPECT_EQ(mountOf(child, slave), own);
  EXPECT_EQ(guest.terminalPath(), "/dev/pts/0");
  EXPECT_EQ(mountOf(parent, 1), own) << "the guest's terminal is not in its instance";
  EXPECT_EQ("devpts " + deviceOf("/proc/" + std::to_string(parent) + "/root/dev/ptmx"), own)
      << "the guest's /dev/ptmx is not its instance's";
}

// Something done to the terminal from outside during the parent's sleep after the echo
// of 'b', and what the parent then writes in real time.
struct Change {
  const char* name;
  Output output;
  std::string before;  // the output up to the change
  std::function<bool(pid_t parent, pid_t child)> apply;
  std::string after;  // the output that follows
};

void PrintTo(const Change& c, std::ostream* out) { *out << c.name; }

class PtyEchoChange : public GuestTestWithParam<Change> {};

TEST_P(PtyEchoChange, WritesWhatTheMasterReturns) {
  const Change& change = GetParam();
  auto& guest = start("pty-echo", {.output = change.output});
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(guest.waitForOutput(change.before, 10s));
  // The letter 'c' has been sent and echoed at once; the parent sleeps for a second.
  guest.readFor(300ms);
  ASSERT_TRUE(change.apply(guest.pid(), child)) << strerror(errno);
  const std::string expected = change.before + change.after;
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= expected.size(); }, 10s));
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, PtyEchoChange,
                         testing::Values(
                             // Flushing the slave's output leaves a status packet (TIOCPKT_FLUSHWRITE) on the
                             // master, read ahead of the echo of 'c' already there: it goes out as its single
                             // raw byte, and from then on the parent reads one echo behind.
                             Change{"StatusPacket", Output::Pipe, echoes(0, 2),
                                    [](pid_t, pid_t child) {
                                      int fd = openSlave(child);
                                      if (fd < 0) return false;
                                      bool ok = tcflush(fd, TCOFLUSH) == 0;
                                      close(fd);
                                      return ok;
                                    },
                                    std::string("\x02").append(echoOf(2)).append(echoOf(3))},
                             // With packet mode off the master returns the echoes bare: each read goes out
                             // whole and the message is no longer printed.
                             Change{
                                 "PacketModeOff", Output::Terminal,
                                 "packet mode character seen\r\nA\r\r\npacket mode character seen\r\nB\r\r\n",
                                 [](pid_t parent, pid_t) {
                                   int fd = copyOfMaster(parent);
                                   if (fd < 0) return false;
                                   int off = 0;
                                   bool ok = ioctl(fd, TIOCPKT, &off) == 0;
                                   close(fd);
                                   return ok;
                                 },
                                 "C\r\r\nD\r\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A letter lost in the terminal: it is taken off the slave side, and a forged echo lets
// the parent go on to the next letter, which the child then receives out of order.
TEST_F(PtyEcho, ChildEndsWithStatus100OnALetterOutOfOrder) {
  auto& guest = start("pty-echo");
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(guest.waitForOutput(echoOf(0), 10s));
  // By now 'b' has been sent and echoed: the child waits in its read for 'c', which the
  // parent sends after its sleep and which stays in the terminal while the child is stopped.
  guest.readFor(300ms);
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'T'; }, 10s));

  Descriptor slaveSide{openSlave(child)};
  const int slave = slaveSide.fd;
  ASSERT_GE(slave, 0) << strerror(errno);
  char letter[2] = {};
  size_t got = 0;
  while (got < sizeof letter) {
    pollfd wait{slave, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 10000), 1) << "no letter reached the slave side";
    ssize_t n = read(slave, letter + got, sizeof letter - got);
    ASSERT_GT(n, 0) << strerror(errno);
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(std::string(letter, 2), "c\n");
  const char forged[2] = {static_cast<char>(letter[0] - 32), '\n'};
  ASSERT_EQ(write(slave, forged, sizeof forged), 2);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  close(slaveSide.fd);
  slaveSide.fd = -1;

  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(100));
  // With the child gone, no slave descriptor is left: the parent's read fails for good.
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "master read: Input/output error\n"));
}

// A slave that cannot be opened (descriptors 0-3 are all a limit of 4 allows, and the
// master takes 3) leaves nothing for tcgetattr to read: the guest says so and ends
// before it forks, instead of writing back attributes it never read.
TEST_F(PtyEcho, EndsWithStatus1WhenTheSlaveHasNoAttributes) {
  auto& guest = start("pty-echo", {.limits = {{RLIMIT_NOFILE, 4}}});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "tcgetattr: Bad file descriptor\n"));
  EXPECT_TRUE(guest.orphans().empty()) << "it forked";
}

struct Ending {
  const char* name;
  bool fromShell;   // started by a shell, so not a session leader
  bool killParent;  // else the child is killed
  ExitStatus survivor;
  std::string report;  // the survivor's report on standard error, from its start
};
void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class PtyEchoEnd : public GuestTestWithParam<Ending> {};

// Each side ends once the other is gone: the child's read fails when the master closes,
// and the parent's reads fail once the slave is closed. Started as a session leader (as
// the harness starts every guest), the parent takes the slave as its controlling
// terminal when it opens it; then the parent's end sends the terminal's foreground
// group, the child, a SIGHUP before its read can fail.
TEST_P(PtyEchoEnd, SurvivorEndsOnceTheOtherSideIsGone) {
  const Ending& ending = GetParam();
  const std::string program = suiteBinary("pty-echo").string();
  // Waited for as a background job, the killed parent gets no note from the shell.
  const std::string script = program + " & wait";
  auto& guest =
      watch(ending.fromShell ? Guest::start("/bin/sh", {.args = {"-c", script}}) : Guest::start(program));
  std::vector<pid_t> pids;
  const size_t count = ending.fromShell ? 3 : 2;
  ASSERT_TRUE(guest.waitUntil([&] { return (pids = guest.processes()).size() == count; }, 10s));
  pid_t parent = pids[count - 2];
  pid_t child = pids[count - 1];
  ASSERT_TRUE(guest.waitForOutput(echoOf(0), 10s));
  ASSERT_EQ(kill(ending.killParent ? parent : child, SIGKILL), 0);

  std::optional<ExitStatus> status;
  if (ending.killParent) {
    guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s);
    if (!guest.orphans().empty()) status = guest.orphans().back().status;
  } else {
    status = guest.waitForExit(10s);
  }
  ASSERT_TRUE(status) << "the survivor did not end";
  EXPECT_EQ(*status, ending.survivor);
  EXPECT_EQ(guest.errors().rfind(ending.report, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, PtyEchoEnd,
    testing::Values(Ending{"ParentKilled", true, true, ExitStatus::exitedWith(1), "read: "},
                    Ending{"ParentKilledAsSessionLeader", false, true, ExitStatus::killedBy(SIGHUP), ""},
                    Ending{"ChildKilled", false, false, ExitStatus::exitedWith(1),
                           "master read: Input/output error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
