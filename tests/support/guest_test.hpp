// What the guest tests share: a fixture that keeps the guests a test starts and shows
// their transcripts once when the test fails, the options that shorten a guest's sleeps,
// the check that a guest ends at once with a status and a report, and users of their own
// for guests run unprivileged, with copies of the build they can reach.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "guest.hpp"
#include "owned_dir.hpp"

namespace suite::test {

// A test whose guests are started with start(), or handed over with watch(): they are
// kept until the test ends, and when it has failed each one's transcript (its output,
// errors and statuses as the test left them) is printed once. Assertions on a guest then
// need no transcript of their own.
class GuestTest : public ::testing::Test {
 protected:
  Guest& start(const std::string& program, Options options = {});
  Guest& watch(Guest guest);

  // Prints the transcripts if the test has failed, then kills every guest. A fixture
  // with a TearDown of its own calls this first, before it removes what the guests use.
  void TearDown() override;

 private:
  std::deque<Guest> guests_;  // a deque: references to its elements stay valid
};

template <typename Param>
class GuestTestWithParam : public GuestTest, public ::testing::WithParamInterface<Param> {};

// `options` with helpers/fast-sleep.so preloaded: each second of the guest's sleep()
// lasts `microseconds`. Only for guests whose outcome does not depend on the pace.
Options fastSleep(Options options = {}, long microseconds = 1000);

// Whether the guest ends within `timeout` with `status`, its standard error (all of it,
// the part still on its way after the exit included) matching `errors`: an exact text,
// or a matcher such as testing::MatchesRegex or testing::StartsWith.
::testing::AssertionResult endsAtOnce(Guest& guest, const ExitStatus& status,
                                      const ::testing::Matcher<const std::string&>& errors,
                                      Duration timeout = 10s);

// Write calls made and bytes written so far by a process, from /proc/PID/io; -1 each
// when it cannot be read.
struct Writes {
  long calls = -1;
  long bytes = -1;
};
Writes writesOf(pid_t pid);

// A user id (also usable as a group id) that no other caller gets: neither another call
// in this process nor any process running at the same time, since every case runs in a
// process of its own. For guests run unprivileged, where a shared id would let one test's
// processes count against another's RLIMIT_NPROC.
uid_t spareUid();

// A user of its own (a spareUid, also its group) for a guest run unprivileged, with
// copies of the build's deliverables and helpers that the user can reach. The guest's
// init becomes the user before it starts the program, so the program, the libraries it
// loads and the helpers it preloads or runs are opened as that user, and the build tree
// may lie where other users cannot enter (a private home, a `mktemp -d`). The copies are
// the user's own, in a directory of its own (its home) that only it (and root) may enter,
// inside an owned directory of the temporary directory (see owned_dir.hpp); they are
// removed with this object, or by the next sweep if the process dies first.
class SpareUser {
 public:
  SpareUser();
  SpareUser(const SpareUser&) = delete;
  SpareUser& operator=(const SpareUser&) = delete;

  uid_t id() const { return id_; }
  // The copies of guestDir() and helperDir(), and of a file in each: what suiteBinary
  // and helperBinary give, as this user reaches them.
  std::filesystem::path guestDir() const { return home_ / "suite"; }
  std::filesystem::path helperDir() const { return home_ / "helpers"; }
  std::string guest(std::string_view name) const { return (guestDir() / name).string(); }
  std::string helper(std::string_view name) const { return (helperDir() / name).string(); }

 private:
  uid_t id_;
  OwnedDir dir_;
  std::filesystem::path home_;  // in dir_
};

}  // namespace suite::test
