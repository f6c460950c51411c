// maps-scan: two processes alive and silent on one shared open file description of the
// parent's memory map, read over and over; each one's end when its own read fails; and
// the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "guest.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;

// The first descriptor the guest opens.
constexpr int kMapsFd = 3;
// A user that nothing else runs as, so that a process limit of 1 makes fork fail.
constexpr uid_t kLoneUser = 47234;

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

TEST(MapsScan, BothProcessesShareOneOffsetOnTheParentsMap) {
  auto guest = Guest::start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0) << guest.transcript();
  const std::string parentsMap = "/proc/" + std::to_string(guest.pid()) + "/maps";
  EXPECT_EQ(proc::openFiles(guest.pid())[kMapsFd], parentsMap);
  EXPECT_EQ(proc::openFiles(child)[kMapsFd], parentsMap) << "the child's descriptor shows another map";
  EXPECT_TRUE(peek::sameOpenFile(guest.pid(), kMapsFd, child, kMapsFd)) << "the two hold separate open files";
  EXPECT_TRUE(seesARewind(guest, child)) << "the shared offset never went back to the start";
}

TEST(MapsScan, StaysAliveAndSilent) {
  auto guest = Guest::start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0) << guest.transcript();
  guest.readFor(3s);
  EXPECT_EQ(guest.processes(), (std::vector<pid_t>{guest.pid(), child})) << guest.transcript();
  EXPECT_FALSE(guest.exitStatus()) << guest.transcript();
  EXPECT_EQ(guest.output(), "") << guest.transcript();
  EXPECT_EQ(guest.errors(), "") << guest.transcript();
}

// Once the parent is gone, the file it opened has no process to show: when the child has
// read what was already taken into the file's buffer, its next read fails and it ends
// with status 0 (this kernel reports an error rather than end of data). At one byte a
// second that buffer lasts many minutes, so the child's sleep is shortened with
// fast-sleep.so; the outcome does not depend on the pace. The re-parented child is reaped
// by the init.
TEST(MapsScan, ChildEndsWithStatusZeroOnceTheParentIsGone) {
  Options options;
  options.env["LD_PRELOAD"] = helperBinary("fast-sleep.so").string();
  options.env["FAST_SLEEP_US"] = "1000";
  auto guest = Guest::start("maps-scan", options);
  ASSERT_GT(startedChild(guest), 0) << guest.transcript();
  guest.signal(SIGKILL);
  ASSERT_TRUE(guest.waitForExit(5s)) << guest.transcript();
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s)) << guest.transcript();
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(0)) << guest.transcript();
  EXPECT_EQ(guest.output(), "") << guest.transcript();
}

// The map shown is the parent's, so the parent reads on after its child has gone.
TEST(MapsScan, ParentGoesOnWhenTheChildIsKilled) {
  auto guest = Guest::start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0) << guest.transcript();
  kill(child, SIGKILL);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'Z'; }, 5s));
  EXPECT_TRUE(seesARewind(guest, guest.pid())) << "the parent stopped reading";
  EXPECT_FALSE(guest.exitStatus()) << guest.transcript();
}

// A re-parented pair is still found and killed with the guest.
TEST(MapsScan, KillingTheGuestKillsThePair) {
  auto guest = Guest::start("maps-scan");
  const pid_t child = startedChild(guest);
  ASSERT_GT(child, 0) << guest.transcript();
  const pid_t parent = guest.pid();
  guest.kill();
  EXPECT_FALSE(proc::state(parent)) << "the parent outlived the guest";
  EXPECT_FALSE(proc::state(child)) << "the child outlived the guest";
}

TEST(MapsScan, ReturnsOneWhenTheMapCannotBeOpened) {
  auto guest = Guest::start("maps-scan", {.hideProc = true});
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status) << guest.transcript();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << status->describe();
  guest.readFor(50ms);
  EXPECT_EQ(guest.errors(), "open failed:: No such file or directory\n") << guest.transcript();
  EXPECT_EQ(guest.output(), "") << guest.transcript();
  EXPECT_TRUE(guest.orphans().empty()) << "something was forked";
}

// The lone process runs the child's loop: one byte a second, silent.
TEST(MapsScan, LoneProcessReadsOnceASecondWhenForkFails) {
  auto guest = Guest::start("maps-scan", {.uid = kLoneUser, .gid = kLoneUser, .limits = {{RLIMIT_NPROC, 1}}});
  ASSERT_TRUE(guest.waitUntil([&] { return peek::position(guest.pid(), kMapsFd) >= 2; }, 10s))
      << "the lone process is not reading; " << guest.transcript();
  EXPECT_EQ(guest.processes().size(), 1u) << guest.transcript();
  EXPECT_EQ(guest.output(), "") << guest.transcript();
  EXPECT_EQ(guest.errors(), "") << guest.transcript();
}

}  // namespace
