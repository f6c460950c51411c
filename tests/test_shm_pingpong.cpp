// shm-pingpong: the exchange through the segment's first cell in real time (the child's
// first look relies on a 2-second head start), the "Shmid" line left in the stream
// buffer at the fork, the segment's rights and attachments, the last number, and a
// segment under the key that a run cannot use or reuses. Every run has an IPC
// namespace of its own, so key 9979 is never shared and vanishes with the guest.
#include <gtest/gtest.h>
#include <sys/shm.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "sysvipc.hpp"

namespace {

using namespace suite;
using namespace suite::test;

constexpr key_t kKey = 9979;

// The exchange of the numbers first..last, each line ended by `newline`.
std::string exchange(int first, int last, const std::string& newline) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    text += "Server: " + std::to_string(i) + newline;
    text += "Client: " + std::to_string(i) + newline;
  }
  return text;
}

// The segment identifier the guest printed, or -1.
int printedShmid(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("^Shmid: (\\d+)\r?\n"))) return -1;
  return std::stoi(match[1]);
}

// The output up to the child's line for `last`: on a pipe the unflushed "Shmid" line goes
// out with each process's first flush, so it is written twice; on a terminal it goes
// out once, before the fork.
std::string expectedOutput(int shmid, Output output, int first, int last) {
  const std::string shmidLine = "Shmid: " + std::to_string(shmid);
  if (output == Output::Terminal) return shmidLine + "\r\n" + exchange(first, last, "\r\n");
  const std::string rest = exchange(first, last, "\n");
  const std::string firstServer = "Server: " + std::to_string(first) + "\n";
  return shmidLine + "\n" + firstServer + shmidLine + "\n" + rest.substr(firstServer.size());
}

struct Exchange {
  const char* name;
  std::string program;
  Output output;
  int first;
  int last;
  bool ends;  // both processes end with status 0 after the last number
};
void PrintTo(const Exchange& r, std::ostream* out) { *out << r.name; }

class ShmPingpongRun : public GuestTestWithParam<Exchange> {};

TEST_P(ShmPingpongRun, AlternatesServerAndClientLines) {
  const Exchange& run = GetParam();
  auto& guest = start(run.program, {.output = run.output, .privateIpc = true});
  const std::string lastLine = "Client: " + std::to_string(run.last);
  ASSERT_TRUE(guest.waitForOutput(lastLine, 20s));
  const int shmid = printedShmid(guest.output());
  ASSERT_GE(shmid, 0);
  // The parent's next line may follow at once, when its poll comes just after the answer.
  const std::string expected = expectedOutput(shmid, run.output, run.first, run.last);
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
  EXPECT_EQ(guest.errors(), "");
  if (run.ends) {
    auto status = guest.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exitedWith(0));
    // The child ends at its next look at the cell, which then holds 0.
    ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
    EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(0));
    EXPECT_EQ(guest.output(), expected);
  }
}

// The test build starts at 99997, so the end after 99999 shows in seconds.
INSTANTIATE_TEST_SUITE_P(
    Runs, ShmPingpongRun,
    testing::Values(Exchange{"Pipe", suiteBinary("shm-pingpong"), Output::Pipe, 1, 3, false},
                    Exchange{"File", suiteBinary("shm-pingpong"), Output::File, 1, 3, false},
                    Exchange{"Terminal", suiteBinary("shm-pingpong"), Output::Terminal, 1, 3, false},
                    Exchange{"LastNumber", helperBinary("shm-pingpong-near-end"), Output::Pipe, 99997, 99999,
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

using ShmPingpong = GuestTest;

// Owner-only rights, the full size, and two attachments in each process: main's, which
// the child inherits, and each role's own.
TEST_F(ShmPingpong, SegmentIsOwnerOnlyAndAttachedTwiceByEachProcess) {
  auto& guest = start("shm-pingpong", {.privateIpc = true});
  ASSERT_TRUE(guest.waitForOutput("Client: 1\n", 10s));
  auto segment = sysvipc::find(guest.pid(), "shm", kKey);
  ASSERT_TRUE(segment) << "no segment with key 9979";
  EXPECT_EQ((*segment)["shmid"], std::to_string(printedShmid(guest.output())));
  EXPECT_EQ((*segment)["perms"], "600");
  EXPECT_EQ((*segment)["size"], "1024");
  EXPECT_EQ((*segment)["nattch"], "4");
}

// A segment left under the key by an earlier run is reused, rights and all, and zeroed:
// the exchange starts at 1 whatever the cell held (41 here).
TEST_F(ShmPingpong, ReusesALeftoverSegmentAndStartsAt1) {
  auto& guest = start(
      helperBinary("chan-a-sysv-preset"),
      {.args = {"shm", "1024", "0660", "--", suiteBinary("shm-pingpong").string()}, .privateIpc = true});
  ASSERT_TRUE(guest.waitForOutput("Client: 2\n", 20s));
  const int shmid = printedShmid(guest.output());
  const std::string expected = expectedOutput(shmid, Output::Pipe, 1, 2);
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
  auto segment = sysvipc::find(guest.pid(), "shm", kKey);
  ASSERT_TRUE(segment);
  EXPECT_EQ((*segment)["shmid"], std::to_string(shmid));
  EXPECT_EQ((*segment)["perms"], "660") << "the leftover segment was not reused";
}

struct Unusable {
  const char* name;
  std::vector<std::string> preset;  // chan-a-sysv-preset's arguments before "--"
  bool unprivileged;                // run as a user of its own, who also owns the leftover segment
  std::string report;
};
void PrintTo(const Unusable& u, std::ostream* out) { *out << u.name; }

class ShmPingpongUnusable : public GuestTestWithParam<Unusable> {};

TEST_P(ShmPingpongUnusable, ReportsShmgetAndExitsWithStatus1) {
  const Unusable& c = GetParam();
  Options options{.privateIpc = true};
  std::string preset = helperBinary("chan-a-sysv-preset");
  std::string pingpong = suiteBinary("shm-pingpong");
  std::optional<SpareUser> user;
  if (c.unprivileged) {
    user.emplace();
    options.uid = user->id();
    options.gid = user->id();
    preset = user->helper("chan-a-sysv-preset");
    pingpong = user->guest("shm-pingpong");
  }
  options.args = c.preset;
  options.args.push_back("--");
  options.args.push_back(pingpong);
  auto& guest = start(preset, options);
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), c.report));
  EXPECT_EQ(guest.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Segments, ShmPingpongUnusable,
    testing::Values(Unusable{"TooSmall", {"shm", "512", "0600"}, false, "shmget: Invalid argument\n"},
                    // Read-only for its owner, who is also the guest's user.
                    Unusable{"NoWriteRight", {"shm", "1024", "0400"}, true, "shmget: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
