// pair-records: the records in order, the descriptors each role keeps, each side's
// "done" end (a killed or shut-down writer, a part record), the writer blocking for good
// once the reader is gone, and the start-up failures.
//
// Runs that need many records preload fast-sleep.so, which shortens the parent's sleep:
// records are written and read whole whatever the pace, so the outcome is the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The pair is made first, on 3 (element 0, the writing end) and 4 (element 1).
constexpr int kWritingEnd = 3;
constexpr int kReadingEnd = 4;
constexpr size_t kRecord = 32;

std::string records(int first, int last, const char* newline = "\n") {
  std::string text;
  for (int i = first; i <= last; ++i) text += "child read: parent(" + std::to_string(i) + ")" + newline;
  return text;
}

// The number of records the child printed, when they run from parent(1) without a gap
// and are followed by `end`; -1 otherwise.
int recordsBefore(const std::string& output, const std::string& end) {
  static const std::regex record("child read: parent\\(([0-9]+)\\)\n");
  int count = 0;
  size_t at = 0;
  for (std::smatch m; std::regex_search(output.begin() + at, output.end(), m, record,
                                        std::regex_constants::match_continuous);
       at += m.length()) {
    if (std::stoi(m[1]) != ++count) return -1;
  }
  return output.substr(at) == end ? count : -1;
}

// The forked child, waited for: right after the start it may not exist yet.
pid_t childOf(Guest& guest) {
  std::vector<pid_t> children;
  guest.waitUntil([&] { return (children = proc::childrenOf(guest.pid())).size() == 1; }, 10s);
  return children.size() == 1 ? children.front() : -1;
}

std::map<int, std::string> extraFiles(pid_t pid) {
  auto files = proc::openFiles(pid);
  for (int fd : {0, 1, 2}) files.erase(fd);
  return files;
}

bool stopAndWait(Guest& guest, pid_t pid) {
  kill(pid, SIGSTOP);
  return guest.waitUntil([&] { return proc::state(pid) == 'T'; }, 5s);
}

using PairRecords = GuestTest;

// Real time on a terminal: one record every 2 seconds, each line as it is printed.
TEST_F(PairRecords, ChildPrintsEachRecordAsItArrives) {
  auto& guest = start("pair-records", {.output = Output::Terminal});
  ASSERT_TRUE(guest.waitForOutput(records(1, 2, "\r\n"), 10s));
  ASSERT_TRUE(guest.waitForOutput(records(1, 3, "\r\n"), 10s));
  EXPECT_EQ(guest.output().substr(0, records(1, 3, "\r\n").size()), records(1, 3, "\r\n"));
  // The parent keeps both ends; the child only the reading end, the same socket.
  const pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  auto parentFiles = extraFiles(guest.pid());
  ASSERT_EQ(parentFiles.size(), 2u) << "the parent should hold both ends";
  auto childFiles = extraFiles(child);
  ASSERT_EQ(childFiles.size(), 1u) << "the child should hold the reading end only";
  EXPECT_EQ(childFiles.count(kReadingEnd), 1u);
  EXPECT_TRUE(peek::sameOpenFile(guest.pid(), kReadingEnd, child, kReadingEnd));
  EXPECT_EQ(guest.errors(), "");
}

// The parent is killed with records still queued (the child is stopped meanwhile): the
// child prints them all, then meets end of data (no descriptor is left on element 0) and
// says it is done.
TEST_F(PairRecords, ChildPrintsWhatIsQueuedWhenTheParentIsKilled) {
  auto& guest = start("pair-records", fastSleep());
  const pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(stopAndWait(guest, child)) << "the child did not stop";
  {
    peek::Borrowed readingEnd(guest.pid(), kReadingEnd);
    ASSERT_TRUE(readingEnd);
    int queued = 0;
    ASSERT_TRUE(guest.waitUntil(
        [&] {
          return ioctl(readingEnd.fd(), FIONREAD, &queued) == 0 && queued >= 10 * static_cast<int>(kRecord);
        },
        10s))
        << queued << " bytes queued";
    // On the stream: whole 32-byte records, each "parent(N)" and its zero, N rising by 1.
    EXPECT_EQ(queued % kRecord, 0u) << queued << " bytes queued";
    char two[2 * kRecord];
    ASSERT_EQ(recv(readingEnd.fd(), two, sizeof two, MSG_PEEK | MSG_DONTWAIT),
              static_cast<ssize_t>(sizeof two));
    int first = -1, second = -1;
    ASSERT_EQ(sscanf(two, "parent(%d)", &first), 1) << std::string(two, kRecord);
    ASSERT_EQ(sscanf(two + kRecord, "parent(%d)", &second), 1) << std::string(two + kRecord, kRecord);
    EXPECT_EQ(second, first + 1);
    EXPECT_NE(memchr(two, '\0', kRecord), nullptr) << "a record without its zero";
  }
  guest.signal(SIGKILL);
  ASSERT_TRUE(guest.waitForExit(5s));
  kill(child, SIGCONT);
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(0));
  guest.readFor(50ms);
  EXPECT_GE(recordsBefore(guest.output(), "child done\n"), 10);
}

// Nothing reads any more, and the parent's own reading end keeps the pair whole: its
// writes fill the queue and then block for good.
TEST_F(PairRecords, ParentBlocksInWriteOnceTheChildIsGone) {
  auto& guest = start("pair-records", fastSleep());
  const pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  ASSERT_TRUE(guest.waitUntil([&] { return peek::blockedIn(guest.pid()) == SYS_write; }, 20s))
      << "the parent never blocked in write";
  // What the child printed before it was killed depends on the machine's pace; after it,
  // nothing more comes.
  const std::string printed = guest.output();
  guest.readFor(500ms);
  EXPECT_EQ(peek::blockedIn(guest.pid()), SYS_write);
  EXPECT_FALSE(guest.exitStatus());
  EXPECT_EQ(guest.output(), printed);
}

// Bytes put into the stream from outside while the parent is stopped and the child
// waits in its read: one whole record is printed up to its zero (and never past its 32
// bytes), a part of one ends the child.
struct Injection {
  const char* name;
  std::string bytes;
  std::string printed;  // what the child prints for it
  bool ends;
};

void PrintTo(const Injection& c, std::ostream* os) { *os << c.name; }

class PairRecordsInjected : public GuestTestWithParam<Injection> {};

TEST_P(PairRecordsInjected, ChildTakesOnlyWholeRecords) {
  auto& guest = start("pair-records", {.output = Output::Terminal});
  ASSERT_TRUE(guest.waitForOutput(records(1, 1, "\r\n"), 10s));
  const pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(stopAndWait(guest, guest.pid())) << "the parent did not stop";
  ASSERT_TRUE(guest.waitUntil([&] { return peek::blockedIn(child) == SYS_read; }, 5s));
  {
    peek::Borrowed writingEnd(guest.pid(), kWritingEnd);
    ASSERT_TRUE(writingEnd);
    ASSERT_EQ(write(writingEnd.fd(), GetParam().bytes.data(), GetParam().bytes.size()),
              static_cast<ssize_t>(GetParam().bytes.size()));
  }
  const std::string expected = records(1, 1, "\r\n") + GetParam().printed;
  ASSERT_TRUE(guest.waitForOutput(expected, 10s));
  if (GetParam().ends) {
    // Its parent is stopped and never reaps it: the child stays a zombie with status 0.
    ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'Z'; }, 5s));
    EXPECT_EQ(proc::zombieStatus(child), ExitStatus::exitedWith(0).raw);
  } else {
    guest.readFor(200ms);
    EXPECT_NE(proc::state(child), 'Z');
  }
  EXPECT_EQ(guest.output(), expected);
}

INSTANTIATE_TEST_SUITE_P(Stream, PairRecordsInjected,
                         testing::Values(Injection{"PartRecord", "parent(2)", "child done\r\n", true},
                                         Injection{"WholeRecord",
                                                   std::string("forged(7)\0tail-that-is-not-shown", 32),
                                                   "child read: forged(7)\r\n", false},
                                         Injection{"RecordWithoutZero", std::string(32, 'x'),
                                                   "child read: " + std::string(32, 'x') + "\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Element 0 shut down from outside: the child meets end of data, and the parent's next
// write fails, which ends it with its "done" line where SIGPIPE is ignored.
struct ShutdownCase {
  const char* name;
  bool ignorePipe;
  ExitStatus parent;
  const char* output;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class PairRecordsShutdown : public GuestTestWithParam<ShutdownCase> {};

TEST_P(PairRecordsShutdown, BothSidesEnd) {
  // The shell keeps the guest's pid; an ignored SIGPIPE survives its exec.
  const std::string script = std::string(GetParam().ignorePipe ? "trap '' PIPE; " : "") + "exec " +
                             suiteBinary("pair-records").string();
  auto& guest = start("/bin/sh", {.args = {"-c", script}, .output = Output::Terminal});
  ASSERT_TRUE(guest.waitForOutput(records(1, 1, "\r\n"), 10s));
  const pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  {
    peek::Borrowed writingEnd(guest.pid(), kWritingEnd);
    ASSERT_TRUE(writingEnd);
    ASSERT_EQ(shutdown(writingEnd.fd(), SHUT_WR), 0);
  }
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, GetParam().parent) << status->describe();
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(0));
  guest.readFor(50ms);
  EXPECT_EQ(guest.output(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, PairRecordsShutdown,
    testing::Values(ShutdownCase{"SigpipeIgnored", true, ExitStatus::exitedWith(0),
                                 "child read: parent(1)\r\nchild done\r\nparent done\r\n"},
                    ShutdownCase{"SigpipeDefault", false, ExitStatus::killedBy(SIGPIPE),
                                 "child read: parent(1)\r\nchild done\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairRecords, ReturnsOneWhenThePairCannotBeMade) {
  auto& guest = start("pair-records", {.limits = {{RLIMIT_NOFILE, 4}}});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "socketpair: Too many open files\n"));
  EXPECT_EQ(guest.output(), "");
  EXPECT_TRUE(guest.orphans().empty()) << "something was forked";
}

// The lone process closes the last descriptor on element 0, so its first read ends. Fork
// fails for a user of its own limited to 1 process (root ignores RLIMIT_NPROC).
TEST_F(PairRecords, LoneProcessIsDoneAtOnceWhenForkFails) {
  const SpareUser user;
  auto& guest =
      start(user.guest("pair-records"), {.uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(0), ""));
  EXPECT_EQ(guest.output(), "child done\n");
}

}  // namespace
