// maps-scan: two processes alive and silent on one shared open file description of the
// parent's memory map, read over and over; each one's end when its own read fails; and
// the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The first descriptor the guest opens.
constexpr int kMapsFd = 3;

pid_t otherThan(const Guest& guest) {
  for (pid_t pid : guest.processes())
    if (pid != guest.pid()) return pid;
  return -1;
}

// Waits for the child and returns it, or -1.
pid_t startedChild(Guest& guest) {
  pid_t child = -1;
  guest.waitUntil([&] { return (child = otherThan(guest)) > 0; }, 10s);
  return child;
}

// Waits until the shared offset goes back, that is until end of data has been met and
// the file rewound.
bool seesARewind(Guest& guest, pid_t pid) {
  long long last = -1;
  return guest.waitUntil(
      [&] {
        auto now = peek::position(pid, kMapsFd).value_or(-1);
        bool back = now >= 0 && now < last;
        last = now;
        return back;
      },
      10s);
}

using MapsScan = GuestTest;

TEST_F(MapsScan, BothProcessesShareOneOffsetOnTheParentsMap) {
  auto& guest = start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0);
  const std::string parentsMap = "/proc/" + std::to_string(guest.pid()) + "/maps";
  EXPECT_EQ(proc::openFiles(guest.pid())[kMapsFd], parentsMap);
  EXPECT_EQ(proc::openFiles(child)[kMapsFd], parentsMap) << "the child's descriptor shows another map";
  EXPECT_TRUE(peek::sameOpenFile(guest.pid(), kMapsFd, child, kMapsFd)) << "the two hold separate open files";
  EXPECT_TRUE(seesARewind(guest, child)) << "the shared offset never went back to the start";
}

TEST_F(MapsScan, StaysAliveAndSilent) {
  auto& guest = start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0);
  guest.readFor(3s);
  EXPECT_EQ(guest.processes(), (std::vector<pid_t>{guest.pid(), child}));
  EXPECT_FALSE(guest.exitStatus());
  EXPECT_EQ(guest.output(), "");
  EXPECT_EQ(guest.errors(), "");
}

// Once the parent is gone, the file it opened has no process to show: when the child has
// read what was already taken into the file's buffer, its next read fails and it ends
// with status 0 (this kernel reports an error rather than end of data). At one byte a
// second that buffer lasts many minutes, so the child's sleep is shortened with
// fast-sleep.so; the outcome does not depend on the pace. The re-parented child is reaped
// by the init.
TEST_F(MapsScan, ChildEndsWithStatusZeroOnceTheParentIsGone) {
  auto& guest = start("maps-scan", fastSleep());
  ASSERT_GT(startedChild(guest), 0);
  guest.signal(SIGKILL);
  ASSERT_TRUE(guest.waitForExit(5s));
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.output(), "");
}

// The map shown is the parent's, so the parent reads on after its child has gone.
TEST_F(MapsScan, ParentGoesOnWhenTheChildIsKilled) {
  auto& guest = start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'Z'; }, 5s));
  EXPECT_TRUE(seesARewind(guest, guest.pid())) << "the parent stopped reading";
  EXPECT_FALSE(guest.exitStatus());
}

// A re-parented pair is still found and killed with the guest.
TEST_F(MapsScan, KillingTheGuestKillsThePair) {
  auto& guest = start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0);
  const pid_t parent = guest.pid();
  guest.kill();
  EXPECT_FALSE(proc::state(parent)) << "the parent outlived the guest";
  EXPECT_FALSE(proc::state(child)) << "the child outlived the guest";
}

TEST_F(MapsScan, ReturnsOneWhenTheMapCannotBeOpened) {
  auto& guest = start("maps-scan", {.hideProc = true});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), "open failed:: No such file or directory\n"));
  EXPECT_EQ(guest.output(), "");
  EXPECT_TRUE(guest.orphans().empty()) << "something was forked";
}

// The lone process runs the child's loop: one byte a second, silent. Fork fails for a
// user of its own limited to 1 process (root ignores RLIMIT_NPROC).
TEST_F(MapsScan, LoneProcessReadsOnceASecondWhenForkFails) {
  const SpareUser user;
  auto& guest =
      start(user.guest("maps-scan"), {.uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}});
  ASSERT_TRUE(guest.waitUntil([&] { return peek::position(guest.pid(), kMapsFd) >= 2; }, 10s))
      << "the lone process is not reading";
  EXPECT_EQ(guest.processes().size(), 1u);
  EXPECT_EQ(guest.output(), "");
  EXPECT_EQ(guest.errors(), "");
}

}  // namespace
