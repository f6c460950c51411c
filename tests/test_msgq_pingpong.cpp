// msgq-pingpong: the whole exchange of 16,000 numbers to its last odd number, the
// child left waiting afterwards, the queue's rights, messages left under the key by an
// earlier run, and the failure reports. Every run has an IPC namespace of its own, so
// key 9977 is never shared and vanishes with the guest.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "procfs.hpp"
#include "sysvipc.hpp"

namespace {

using namespace suite;
using namespace suite::test;

constexpr key_t kKey = 9977;

// The exchange of the odd numbers first..last: both sides print each odd number, in turn.
std::string exchange(int first, int last) {
  std::string text;
  for (int i = first; i <= last; i += 2) {
    text += "Server: " + std::to_string(i) + "\n";
    text += "Client: " + std::to_string(i) + "\n";
  }
  return text;
}

// The guest run through chan-a-sysv-preset, which first leaves a queue under the key.
Options presetQueue(std::vector<std::string> preset, std::string guest = suiteBinary("msgq-pingpong")) {
  Options options{.privateIpc = true};
  options.args = {"msg"};
  options.args.insert(options.args.end(), preset.begin(), preset.end());
  options.args.push_back("--");
  options.args.push_back(std::move(guest));
  return options;
}

using MsgqPingpong = GuestTest;

// The full run, with every second of sleep shortened to 10 microseconds: the pairing
// rests on the message types alone, so the pace does not change the outcome.
TEST_F(MsgqPingpong, RunsToTheLastOddNumberThenTheChildWaitsForEver) {
  auto& guest = start("msgq-pingpong", fastSleep({.privateIpc = true}, 10));
  std::vector<pid_t> pids;
  ASSERT_TRUE(guest.waitUntil([&] { return (pids = guest.processes()).size() == 2; }, 10s));
  const pid_t child = pids[1];
  auto status = guest.waitForExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  guest.readFor(100ms);
  const std::string expected = exchange(1, 31999);
  EXPECT_EQ(guest.output().size(), expected.size());
  EXPECT_TRUE(guest.output() == expected) << "the exchange differs from 1..31999";
  EXPECT_EQ(guest.errors(), "");

  // The child waits in its receive for type 32001; the queue, owner-only, is empty.
  EXPECT_EQ(proc::state(child), 'S');
  auto queue = sysvipc::find(child, "msg", kKey);
  ASSERT_TRUE(queue) << "no queue with key 9977";
  EXPECT_EQ((*queue)["perms"], "600");
  EXPECT_EQ((*queue)["qnum"], "0");

  // Only the queue's removal ends it: its receive fails.
  auto removal = sysvipc::runInNamespaceOf(child, {"/usr/bin/ipcrm", "-q", (*queue)["msqid"]});
  ASSERT_EQ(removal.status, ExitStatus::exitedWith(0)) << removal.errors;
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 10s));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(1));
  EXPECT_EQ(guest.errors(), "msgrcv failed: Identifier removed\n");
}

struct Leftover {
  const char* name;
  std::vector<std::string> messages;  // TYPE:TEXTSIZE, left in the queue before the run
  const char* waiting;                // messages in the queue while the parent sleeps after answer 4
};
void PrintTo(const Leftover& l, std::ostream* out) { *out << l.name; }

class MsgqPingpongLeftover : public GuestTestWithParam<Leftover> {};

// A leftover message of a type that a role waits for satisfies that receive as if it
// were new; the real message of that type then stays in the queue behind it. The
// output cannot tell the two apart; the queue can. Real time, so that the check falls
// inside the parent's one-second sleep.
TEST_P(MsgqPingpongLeftover, IsTakenAsIfItWereNew) {
  const Leftover& leftover = GetParam();
  std::vector<std::string> preset = {"0600"};
  preset.insert(preset.end(), leftover.messages.begin(), leftover.messages.end());
  auto& guest = start(helperBinary("chan-a-sysv-preset"), presetQueue(preset));
  ASSERT_TRUE(guest.waitForOutput("Client: 3\n", 20s));
  guest.readFor(300ms);
  EXPECT_EQ(guest.output(), exchange(1, 3));
  auto queue = sysvipc::find(guest.pid(), "msg", kKey);
  ASSERT_TRUE(queue);
  EXPECT_EQ((*queue)["qnum"], leftover.waiting);
  EXPECT_EQ((*queue)["perms"], "600") << "the leftover queue was not reused";
}

INSTANTIATE_TEST_SUITE_P(Queues, MsgqPingpongLeftover,
                         testing::Values(Leftover{"Fresh", {}, "0"},
                                         // An answer to 1 from an earlier run, and a message
                                         // of a type that nobody waits for.
                                         Leftover{"StaleAnswer", {"2:8", "7000:8"}, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  std::vector<std::string> preset;  // the leftover queue: mode, then messages
  bool unprivileged;                // run as a user of its own, who also owns the leftover queue
  std::string output;
  std::string report;
};
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class MsgqPingpongFailure : public GuestTestWithParam<Failure> {};

TEST_P(MsgqPingpongFailure, ReportsAndExitsWithStatus1) {
  const Failure& failure = GetParam();
  std::optional<SpareUser> user;
  if (failure.unprivileged) user.emplace();
  Options options =
      user ? presetQueue(failure.preset, user->guest("msgq-pingpong")) : presetQueue(failure.preset);
  if (user) {
    options.uid = user->id();
    options.gid = user->id();
  }
  auto& guest =
      start(user ? user->helper("chan-a-sysv-preset") : helperBinary("chan-a-sysv-preset").string(), options);
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), failure.report));
  EXPECT_EQ(guest.output(), failure.output);
}

INSTANTIATE_TEST_SUITE_P(Failures, MsgqPingpongFailure,
                         testing::Values(
                             // Read-only for its owner, who is also the guest's user.
                             Failure{
                                 "NoWriteRight", {"0400"}, true, "", "semget failed: Permission denied\n"},
                             // A leftover answer whose text does not fit the record fails the parent's first
                             // receive; the child has answered 1 meanwhile and waits for 3.
                             Failure{"OversizedAnswer",
                                     {"0600", "2:2000"},
                                     false,
                                     "Server: 1\nClient: 1\n",
                                     "msgrcv failed: Argument list too long\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
