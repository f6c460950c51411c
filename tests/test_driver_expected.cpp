// The expected-verdicts file: how it is read, and which verdicts count as unexpected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <fstream>

#include "expected.hpp"

namespace {

// These tests run no guest: a listing is written here and read back by readExpectations, or built
// in place, and differences() then compares it with results made up by result(). The file's name
// varies only with the process id, so a second call in the same process overwrites the first file.
// A test therefore reads and removes one listing before it writes the next.
std::string writeTemp(const std::string& text) {
  std::string path = testing::TempDir() + "expected-" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << text;
  return path;
}

driver::GuestResult result(const char* name, bool passed) {
  driver::GuestResult r;
  r.name = name;
  r.verdict = passed ? driver::VerdictKind::Pass : driver::VerdictKind::Fail;
  // Later tests quote this text in their expected messages and match it with a pattern of two
  // numbers, so a change here must be made there too.
  r.reason = passed ? "" : "count went from 7 to 3";
  return r;
}

TEST(ExpectedVerdicts, ReadsKnownFailuresWithTheirReasons) {
  auto path = writeTemp("# known\npty-echo fail packet mode is lost  # after restore\n\ntick-slow pass\n");
  auto expected = driver::readExpectations(path);
  // Removed before the first assertion, because a failing ASSERT returns from the test at once.
  std::remove(path.c_str());
  // The comment line and the blank line give no entry, which leaves two guests out of four lines.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_FALSE(expected.at("pty-echo").pass);
  // The reason ends where the # starts, and the two spaces before it are kept.
  EXPECT_EQ(expected.at("pty-echo").reason, "packet mode is lost  ");
  EXPECT_TRUE(expected.at("tick-slow").pass);
}

TEST(ExpectedVerdicts, RefusesLinesThatMakeNoSense) {
  // In turn: no verdict, a word that is no verdict, and a failure without its reason.
  for (const char* text : {"pty-echo\n", "pty-echo maybe\n", "pty-echo fail\n"}) {
    auto path = writeTemp(text);
    EXPECT_THROW(driver::readExpectations(path), std::runtime_error) << text;
    std::remove(path.c_str());
  }
  EXPECT_THROW(driver::readExpectations("/nonexistent/expected.txt"), std::runtime_error);
}

TEST(ExpectedVerdicts, UnexpectedInEitherDirection) {
  // tick-slow is left out on purpose: a guest that is not listed is expected to pass.
  driver::Expectations expected{{"pty-echo", {false, "packet mode is lost"}}};
  EXPECT_TRUE(driver::differences(expected, {result("pty-echo", false), result("tick-slow", true)}).empty());
  auto fixed = driver::differences(expected, {result("pty-echo", true)});
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0], "pty-echo passed, but is listed as failing (packet mode is lost)");
  auto broken = driver::differences(expected, {result("tick-slow", false)});
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0], "tick-slow failed, and is expected to pass: count went from 7 to 3");
}

// A guest that was never checkpointed matches only a listing that says so.
TEST(ExpectedVerdicts, NotCheckpointedIsAVerdictOfItsOwn) {
  // Starts from a failed result and changes the verdict and the reason, so the cases below differ
  // from plain failures in just those.
  auto notCheckpointed = [](const char* name) {
    driver::GuestResult r = result(name, false);
    r.verdict = driver::VerdictKind::NotCheckpointed;
    r.reason = "not checkpointed: it ended after 0.1 s, before the first checkpoint at 1.4 s";
    return r;
  };
  // The third member marks the guest as not checkpointed. Both entries have pass false, so that
  // flag is what tells them apart.
  driver::Expectations expected{{"ckpt-request", {false, "it ends at once", true}},
                                {"pty-echo", {false, "packet mode is lost"}}};
  struct Case {
    driver::GuestResult result;
    std::string difference;  // empty: as expected
  };
  // The listed guests are tried with verdicts that do and do not fit. The last row shows that an
  // unlisted guest that was never checkpointed is reported as a failure, with its reason after the
  // colon.
  const Case cases[] = {
      {notCheckpointed("ckpt-request"), ""},
      {result("ckpt-request", true),
       "ckpt-request passed, but is listed as not checkpointed (it ends at once)"},
      {result("ckpt-request", false),
       "ckpt-request failed: count went from 7 to 3, but is listed as not checkpointed (it ends at once)"},
      {notCheckpointed("pty-echo"),
       "pty-echo was not checkpointed, but is listed as failing (packet mode is lost)"},
      {notCheckpointed("tick-slow"),
       "tick-slow failed, and is expected to pass: not checkpointed: it ended after 0.1 s, before the first "
       "checkpoint at 1.4 s"},
  };
  for (const auto& c : cases) {
    auto found = driver::differences(expected, {c.result});
    if (c.difference.empty()) {
      EXPECT_TRUE(found.empty()) << c.result.name << ": " << (found.empty() ? "" : found[0]);
    } else {
      // Asserted first so that found[0] exists when it is read.
      ASSERT_EQ(found.size(), 1u) << c.result.name;
      EXPECT_EQ(found[0], c.difference);
    }
  }
  // The entries above were built by hand; this checks that the word in a file sets the same flag.
  auto path = writeTemp("ckpt-request not-checkpointed it ends at once\n");
  auto read = driver::readExpectations(path);
  std::remove(path.c_str());
  EXPECT_TRUE(read.at("ckpt-request").notCheckpointed);
  EXPECT_EQ(read.at("ckpt-request").reason, "it ends at once");
}

// A pattern after the verdict says what the failure must look like: a listed guest that
// fails another way is an unexpected verdict too, and says how it failed.
TEST(ExpectedVerdicts, APatternSaysWhatTheFailureMustLookLike) {
  // A slash inside a pattern is written \/ in the file, which takes two backslashes in these
  // literals. The pattern is stored with the plain slash, and the text after the closing slash
  // becomes the reason without its leading space.
  auto path = writeTemp(
      "pty-echo fail /^a NUL byte arrived as data where an echo was due after the restore: / the bytes in "
      "flight\n"
      "maps-scan fail /comes back \\/proc\\/self\\/maps unshared/ the shared descriptor\n"
      "ckpt-request not-checkpointed /^not checkpointed: it ended after / it ends at once\n");
  auto expected = driver::readExpectations(path);
  std::remove(path.c_str());
  EXPECT_EQ(expected.at("pty-echo").reason, "the bytes in flight");
  EXPECT_EQ(expected.at("maps-scan").pattern, "comes back /proc/self/maps unshared");
  auto failing = [](const char* name, std::string reason, bool notCheckpointed = false) {
    driver::GuestResult r = result(name, false);
    r.reason = std::move(reason);
    if (notCheckpointed) r.verdict = driver::VerdictKind::NotCheckpointed;
    return r;
  };
  struct Case {
    driver::GuestResult result;
    std::string difference;  // empty: as expected
  };
  // A pattern may match any part of the reason unless it is anchored: "comes back /proc/self/maps
  // unshared" is found after "the descriptor ", while the patterns starting with ^ must match from
  // the beginning. When it does not match, the message gives the actual reason and then the listed
  // pattern and reason.
  const Case cases[] = {
      {failing("pty-echo", "a NUL byte arrived as data where an echo was due after the restore: \"\\x00B\""),
       ""},
      {failing("pty-echo", "restart 1 failed: criu exited with status 1"),
       "pty-echo failed another way than listed: restart 1 failed: criu exited with status 1 (listed: /^a "
       "NUL byte "
       "arrived as data where an echo was due after the restore: / the bytes in flight)"},
      {failing("maps-scan", "the descriptor comes back /proc/self/maps unshared"), ""},
      {failing("ckpt-request", "not checkpointed: it ended after 0.1 s, before the first checkpoint at 1.4 s",
               true),
       ""},
      {failing("ckpt-request", "not checkpointed: the checkpointer took none", true),
       "ckpt-request was not checkpointed another way than listed: not checkpointed: the checkpointer took "
       "none "
       "(listed: /^not checkpointed: it ended after / it ends at once)"},
  };
  for (const auto& c : cases) {
    auto found = driver::differences(expected, {c.result});
    if (c.difference.empty()) {
      EXPECT_TRUE(found.empty()) << c.result.name << ": " << (found.empty() ? "" : found[0]);
    } else {
      ASSERT_EQ(found.size(), 1u) << c.result.name << ": " << c.result.reason;
      EXPECT_EQ(found[0], c.difference);
    }
  }
}

// A failure listed as coming at some moments only: a pass is as expected, a failure must
// be the one listed, and a guest never checkpointed is not what the listing says.
TEST(ExpectedVerdicts, SometimesPassesOrFailsAsListed) {
  auto path =
      writeTemp("tick-slow sometimes /count went from \\d+ to \\d+$/ the count is lost now and then\n");
  auto expected = driver::readExpectations(path);
  std::remove(path.c_str());
  ASSERT_TRUE(expected.at("tick-slow").sometimes);
  EXPECT_EQ(driver::knownFailuresOf(expected).count("tick-slow"), 1u) << "a failure of it is a known one";
  EXPECT_THAT(driver::differences(expected, {result("tick-slow", true)}), testing::IsEmpty());
  EXPECT_THAT(driver::differences(expected, {result("tick-slow", false)}), testing::IsEmpty());
  // Still a failure, but with a reason the pattern does not match.
  driver::GuestResult other = result("tick-slow", false);
  other.reason = "the main process is gone";
  EXPECT_THAT(
      driver::differences(expected, {other}),
      testing::ElementsAre("tick-slow failed another way than listed: the main process is gone (listed: "
                           "/count went from \\d+ to \\d+$/ the count is lost now and then)"));
  // The reason is still "count went from 7 to 3", which the pattern matches, so it is the verdict
  // alone that makes this one unexpected.
  driver::GuestResult never = result("tick-slow", false);
  never.verdict = driver::VerdictKind::NotCheckpointed;
  EXPECT_THAT(driver::differences(expected, {never}), testing::SizeIs(1));
}

TEST(ExpectedVerdicts, RefusesPatternsThatCannotBeRead) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Each error starts with the line number, 1 because every listing here has one line. A pattern
  // does not replace the reason, so "/NUL byte/" with nothing after it is refused, and a pass
  // takes no pattern, as it has no failure to describe.
  const Case cases[] = {
      {"pty-echo fail /NUL byte the bytes in flight\n", ":1: the pattern has no closing /"},
      {"pty-echo fail // the bytes in flight\n", ":1: the pattern is empty"},
      {"pty-echo fail /NUL (byte/ the bytes in flight\n", ":1: /NUL (byte/ is not a regular expression"},
      {"pty-echo fail /NUL byte/\n", ":1: a known failure needs its reason"},
      {"tick-slow pass /anything/\n", ":1: a pattern is for a failure or a verdict of not checkpointed"},
      {"signal-storm sometimes the alarm is lost\n", ":1: a failure at some moments needs the /PATTERN/"},
  };
  for (const auto& c : cases) {
    auto path = writeTemp(c.line);
    // Caught by hand because the message is checked as well as the type. ADD_FAILURE does not
    // leave the test, so the file is still removed and the remaining lines are tried.
    try {
      driver::readExpectations(path);
      ADD_FAILURE() << "read: " << c.line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    std::remove(path.c_str());
  }
}

}  // namespace
#endif
