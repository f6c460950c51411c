// Checkpoint and restore through CRIU: a guest's tree is saved, ended and restored, and
// its output carries on into the same Guest. Skipped where criu cannot be used here. And,
// with a fake criu, what a criu that hangs or fails without a word is reported as, and
// which criu is found when SUITE_CRIU names one; and whether the tracer finds hardware
// breakpoints firing as criu finds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include "criu.hpp"
#include "fake_criu.hpp"
#include "guest.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"
#include "platform_check.hpp"
#include "procfs.hpp"
#include "terminals.hpp"

namespace {

using namespace suite;
using namespace suite::test;

class CriuRoundTrip : public GuestTest {
 protected:
  void SetUp() override {
    std::string why;
    criu_ = usableCriu(&why);
    if (!criu_) GTEST_SKIP() << why;
    images_ = std::filesystem::temp_directory_path() / ("criu-test-" + std::to_string(getpid()));
  }
  void TearDown() override {
    GuestTest::TearDown();
    std::error_code ignored;
    if (!images_.empty()) std::filesystem::remove_all(images_, ignored);
  }
  std::optional<Criu> criu_;
  std::filesystem::path images_;
};

struct ChannelCase {
  Output output;
  Errors errors;
  bool ownTerminals = false;  // the terminal in a devpts instance of the guest's own
};

class CriuChannels : public CriuRoundTrip, public testing::WithParamInterface<ChannelCase> {};

TEST_P(CriuChannels, CounterCarriesOnAfterRestore) {
  // As the driver runs them (with the host's /proc criu's code in the guest would mount
  // one at a fixed place, and dumps side by side would collide).
  Options options{.output = GetParam().output,
                  .errors = GetParam().errors,
                  .privateIpc = true,
                  .ownTerminals = GetParam().ownTerminals};
  Criu::prepare(options);
  auto& guest = start("tick-slow", std::move(options));
  ASSERT_TRUE(guest.waitForOutput("  2 ", 10s));
  pid_t before = guest.pid();
  auto saved = criu_->dump(guest, images_);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(before) + "/exe"))
      << "dump left the guest running";
  auto restored = criu_->restore(guest, images_);
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_GT(guest.pid(), 0) << "the restored main process was not found";
  ASSERT_TRUE(guest.waitForOutput("  4 ", 10s)) << "the count did not carry on after the restore";
  EXPECT_EQ(guest.output().substr(0, 16), "  1   2   3   4 ")
      << "the count was not kept whole across the restore";
}

INSTANTIATE_TEST_SUITE_P(Channels, CriuChannels,
                         testing::Values(ChannelCase{Output::File, Errors::SameAsOutput},
                                         ChannelCase{Output::Pipe, Errors::Pipe},
                                         ChannelCase{Output::Terminal, Errors::SameAsOutput},
                                         ChannelCase{Output::Terminal, Errors::SameAsOutput, true}));

// The descriptor number in `pid` whose target is `path`, or -1.
int descriptorAt(pid_t pid, const std::string& path) {
  for (const auto& [fd, target] : proc::openFiles(pid)) {
    if (target == path) return fd;
  }
  return -1;
}

// How many times `text` occurs in `in` from `from` on.
std::size_t occurrences(const std::string& in, const std::string& text, std::size_t from) {
  std::size_t count = 0;
  for (auto at = in.find(text, from); at != std::string::npos; at = in.find(text, at + text.size())) ++count;
  return count;
}

// criu opens pty-echo's own pair again under the index it had. With terminals of the
// guest's own, the restored tree gets a fresh devpts instance where that index is free,
// though a terminal of this side has taken it meanwhile (in this side's instance the
// restore would fail: "Unable to open dev/ptmx with specified index"); the guest carries
// on echoing.
TEST_F(CriuRoundTrip, PtyEchoGetsItsIndexBackThoughThisSideHasTakenIt) {
  Options options{.output = Output::Terminal, .ownTerminals = true};
  Criu::prepare(options);
  auto& guest = start("pty-echo", std::move(options));
  ASSERT_TRUE(guest.waitForOutput("B\r\r\n", 10s));
  int master = descriptorAt(guest.pid(), "/dev/ptmx");
  ASSERT_GE(master, 0) << "no master in the parent";
  const int index = ttyIndex(guest.pid(), master);
  ASSERT_GE(index, 0);
  auto saved = criu_->dump(guest, images_);
  ASSERT_TRUE(saved.ok) << saved.error;
  std::vector<Fd> held = holdTerminalIndex(index);
  ASSERT_TRUE(std::filesystem::exists("/dev/pts/" + std::to_string(index)))
      << "index " << index << " is not taken on this side";
  auto restored = criu_->restore(guest, images_);
  ASSERT_TRUE(restored.ok) << restored.error;
  ASSERT_GT(guest.pid(), 0) << "the restored main process was not found";
  master = descriptorAt(guest.pid(), "/dev/ptmx");
  ASSERT_GE(master, 0) << "no master in the restored parent";
  EXPECT_EQ(ttyIndex(guest.pid(), master), index);
  EXPECT_THAT(mountOf(guest.pid(), master), testing::StartsWith("devpts "));
  EXPECT_NE(mountOf(guest.pid(), master), "devpts " + deviceOf("/dev/pts"));
  const std::size_t from = guest.output().size();
  EXPECT_TRUE(guest.waitUntil(
      [&] { return occurrences(guest.output(), "packet mode character seen", from) >= 2; }, 10s))
      << "the echoes did not carry on after the restore";
}

// The directories criu makes in /tmp by their fixed name (/tmp/.criu.mntns.XXXXXX...).
std::set<std::string> criuTmpEntries() {
  std::set<std::string> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    if (entry.path().filename().string().starts_with(".criu.")) entries.insert(entry.path().string());
  }
  return entries;
}

// The /tmp/.criu.* directories a criu log names.
std::set<std::string> namedIn(const std::filesystem::path& log) {
  static const std::regex made(R"(/tmp/\.criu\.[a-z_]+\.[A-Za-z0-9]{6}\b)");
  std::set<std::string> named;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (std::sregex_iterator at(line.begin(), line.end(), made), end; at != end; ++at)
      named.insert(at->str());
  }
  return named;
}

// A dump and a restore leave nothing of criu's own in /tmp: the directory the restore
// built the guest's mounts in (its log names it) is gone, and so is every other one its
// logs name. Other criu runs on the machine may make and leave theirs meanwhile: only
// those of this test's criu count.
TEST_F(CriuRoundTrip, LeavesNothingOfItsOwnInTmp) {
  Options options{.output = Output::File, .privateIpc = true};
  Criu::prepare(options);
  auto& guest = start("tick-slow", std::move(options));
  ASSERT_TRUE(guest.waitForOutput("  1 ", 10s));
  auto before = criuTmpEntries();
  auto saved = criu_->dump(guest, images_);
  ASSERT_TRUE(saved.ok) << saved.error;
  auto restored = criu_->restore(guest, images_);
  ASSERT_TRUE(restored.ok) << restored.error;
  auto named = namedIn(images_ / "dump.log");
  named.merge(namedIn(images_ / "restore.log"));
  EXPECT_FALSE(named.empty()) << "the restore's log names no directory of criu's own in /tmp, where criu "
                                 "4.1 builds the guest's mounts: there is nothing to look for";
  for (const auto& entry : criuTmpEntries()) {
    if (before.contains(entry)) continue;
    EXPECT_FALSE(named.contains(entry)) << "criu left " << entry;
  }
  for (const auto& dir : named) EXPECT_FALSE(std::filesystem::exists(dir)) << "criu left " << dir;
}

// A shell script standing in for criu: it answers --version with `version` and runs
// `body` for a dump.
class FakeCriuTest : public GuestTest {
 protected:
  void SetUp() override {
    owned_ = makeOwnedTempDir("fake-criu");
    dir_ = owned_.path();
  }
  void TearDown() override {
    GuestTest::TearDown();
    owned_.remove();
  }
  std::string script(const std::string& version, const std::string& body, const std::string& name = "criu") {
    return writeFakeCriu(dir_ / name, {.version = version, .dump = body}).string();
  }
  OwnedDir owned_;
  std::filesystem::path dir_;
};

struct FakeCase {
  std::string name;
  std::string body;
  std::string error;
};

void PrintTo(const FakeCase& c, std::ostream* out) { *out << c.name; }

class FakeCriuDump : public FakeCriuTest, public testing::WithParamInterface<FakeCase> {};

TEST_P(FakeCriuDump, ReportsWhatWentWrong) {
  auto criu = Criu::at(script("echo Version: 4.1", GetParam().body), nullptr, {.run = 1s});
  ASSERT_TRUE(criu) << "the fake criu was not taken";
  auto& guest = start("tick-slow");
  auto result = criu->dump(guest, dir_ / "images");
  EXPECT_FALSE(result.ok) << "the dump succeeded";
  EXPECT_EQ(result.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeCriuDump,
    testing::Values(
        FakeCase{"Hangs", "sleep 600", "criu dump did not return within 1 s"},
        FakeCase{"FailsSilently", "exit 1", "criu exited with status 1 and wrote no error to its log"},
        FakeCase{"SaysWhyOnItsErrors", "echo cannot start >&2; exit 2",
                 "criu exited with status 2 and wrote no error to its log: cannot start"},
        // criu says it of every run here, and goes on: never the reason.
        FakeCase{"WritesTheHarmlessRlimitLine",
                 "printf '(00.001) Error (criu/util.c:1533): rlimit: Can'\\''t setup RLIMIT_NOFILE for "
                 "self: Operation not permitted\\n(00.002) Error (criu/cr-dump.c:1): cannot dump\\n' "
                 "> \"$dir/$log\"; exit 1",
                 "(00.002) Error (criu/cr-dump.c:1): cannot dump\n"}),
    [](const auto& info) { return info.param.name; });

// A criu killed at its run limit while it builds a restore's mounts leaves the directory
// it made for them in /tmp; the one its log names is removed once it has ended, and one
// another criu on the machine made (its log is not this run's) is left alone.
TEST_F(FakeCriuTest, KilledLeavesNoDirectoryOfItsOwnInTmp) {
  OwnedDir others = OwnedDir::make("/tmp", ".criu.mntns");  // as another criu's would be
  ASSERT_TRUE(others);
  auto criu = Criu::at(
      script("echo Version: 4.1",
             "mkdir -p \"$dir\"; yard=$(mktemp -d /tmp/.criu.mntns.XXXXXX)\n"
             "    echo \"$yard\" > \"$dir/yard\"\n"
             "    echo \"(00.061) mnt: Will mount 191 @ $yard/mnt-0000000191 /proc\" >> \"$dir/$log\"\n"
             "    exec sleep 600"),
      nullptr, {.run = 1s});
  ASSERT_TRUE(criu) << "the fake criu was not taken";
  auto& guest = start("tick-slow");
  auto result = criu->dump(guest, dir_ / "images");
  EXPECT_EQ(result.error, "criu dump did not return within 1 s");
  std::string yard;
  std::ifstream(dir_ / "images" / "yard") >> yard;
  ASSERT_TRUE(yard.starts_with("/tmp/.criu.mntns.")) << "the fake criu made no directory: " << yard;
  EXPECT_FALSE(std::filesystem::exists(yard)) << "the killed criu's " << yard << " is still there";
  EXPECT_TRUE(std::filesystem::exists(others.path())) << "another criu's directory was removed";
}

TEST_F(FakeCriuTest, IsRefusedWhenItsVersionHangs) {
  std::string path = script("sleep 600", "exit 0");
  std::string why;
  EXPECT_FALSE(Criu::at(path, &why, {.probe = 1s})) << "a criu that does not answer was taken";
  EXPECT_EQ(why, path + " --version did not return within 1 s");
}

// A variable of this process's environment set for one test, and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// SUITE_CRIU where a working criu 4 would be found otherwise (one on PATH, the same in
// the cache directory): "{dir}" in `chosen` and `found` stands for the fake criu's
// directory. An explicit choice is taken or refused, never replaced by another criu.
struct ChoiceCase {
  std::string name;
  std::string chosen;
  std::optional<std::string> found;  // nullopt: refused
  std::string why;                   // the start of the reason when refused
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class FakeCriuChoice : public FakeCriuTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(FakeCriuChoice, TakesOnlyTheChosenCriu) {
  auto expand = [&](std::string text) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, dir_.string());
    return text;
  };
  script("echo Version: 4.1", "exit 0");
  script("echo Version: 4.1", "exit 0", "criu-chosen");
  script("echo Version: 3.19", "exit 0", "criu-3");
  ScopedEnv path("PATH", dir_.string());
  ScopedEnv cache("SUITE_CACHE_DIR", dir_.string());
  ScopedEnv chosen("SUITE_CRIU", expand(GetParam().chosen));
  std::string why;
  auto criu = Criu::find(&why, {.probe = 5s});
  if (GetParam().found) {
    ASSERT_TRUE(criu) << why;
    EXPECT_EQ(criu->path(), expand(*GetParam().found));
  } else {
    EXPECT_FALSE(criu) << "took " << criu->path();
    EXPECT_THAT(why, testing::StartsWith(expand(GetParam().why)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeCriuChoice,
    testing::Values(ChoiceCase{"Missing", "/nonexistent/criu", std::nullopt,
                               "SUITE_CRIU=/nonexistent/criu cannot be used: "},
                    ChoiceCase{"TooOld", "{dir}/criu-3", std::nullopt,
                               "SUITE_CRIU={dir}/criu-3 cannot be used: {dir}/criu-3 is not criu 4 or later"},
                    ChoiceCase{"Working", "{dir}/criu-chosen", "{dir}/criu-chosen", ""},
                    ChoiceCase{"EmptyIsNoChoice", "", "criu", ""}),
    [](const auto& info) { return info.param.name; });

// The tracer finds hardware breakpoints as criu does here: firing, unless the check had
// criu run without them; and it leaves no child behind.
TEST(BreakpointTracer, AgreesWithCriuAndLeavesNothing) {
  auto breakpoints = breakpointsFire();
  EXPECT_TRUE(proc::childrenOf(getpid()).empty()) << "the tracer left its child";
  ASSERT_TRUE(breakpoints.kind == Breakpoints::Kind::Fire || breakpoints.kind == Breakpoints::Kind::NeverFire)
      << "the tracer could not try: " << breakpoints.text;
  SKIP_UNLESS_CRIU_USABLE();
  bool withoutThem = platformCheck().environment.count("CRIU_FAULT") > 0;
  EXPECT_EQ(breakpoints.text, withoutThem ? "accepted but never fire" : "fire")
      << (withoutThem ? "criu needed to run without hardware breakpoints here"
                      : "criu worked with hardware breakpoints here");
}

}  // namespace
