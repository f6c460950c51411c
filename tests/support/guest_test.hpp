// What the guest tests share: a fixture that keeps the guests a test starts and shows
// their transcripts once when the test fails, the options that shorten a guest's sleeps,
// the check that a guest ends at once with a status and a report, and user ids of their
// own for guests run as an unprivileged user.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <deque>
#include <string>

#include "guest.hpp"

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

// A user id (also usable as a group id) that no other caller gets: neither another call
// in this process nor any process running at the same time, since every case runs in a
// process of its own. For guests run unprivileged, where a shared id would let one test's
// processes count against another's RLIMIT_NPROC.
uid_t spareUid();

}  // namespace suite::test
