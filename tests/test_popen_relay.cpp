// popen-relay: the listing of a prepared working directory copied unchanged on every
// pass (empty, small, and larger than a stdio buffer), the descriptors and commands held
// during the copy and during the pause, and the failure exits.
//
// Runs that need several passes preload fast-sleep.so, which shortens the pause between
// passes: each pass starts from the same state and waits for its commands, so the outcome
// does not depend on the pace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;
namespace fs = std::filesystem;

std::string withCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Descriptors above the standard streams.
std::map<int, std::string> extraFiles(pid_t pid) {
  auto files = proc::openFiles(pid);
  for (int fd : {0, 1, 2}) files.erase(fd);
  return files;
}

// A scratch directory holding the guest's working directory and, when a test needs
// them, stand-in commands found first on the guest's PATH; removed after each test.
class PopenRelay : public GuestTest {
 protected:
  void SetUp() override {
    owned_ = makeOwnedTempDir("popen-relay");
    root_ = owned_.path();
    fs::create_directory(work());
  }
  void TearDown() override {
    GuestTest::TearDown();
    owned_.remove();
  }

  fs::path work() const { return root_ / "work"; }

  // Files with these names in the working directory; returns what "ls *" lists.
  std::string makeFiles(const std::vector<std::string>& names) {
    std::set<std::string> sorted(names.begin(), names.end());
    std::string listing;
    for (const auto& name : sorted) {
      std::ofstream(work() / name).put('x');
      listing += name + "\n";
    }
    return listing;
  }

  // `count` files with long names of the same shape, so that every locale sorts them
  // alike; returns the listing.
  std::string makeManyFiles(int count, size_t nameLength) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      std::string number = std::to_string(100000 + i);
      names.push_back("entry" + number + std::string(nameLength - 5 - number.size(), 'q'));
    }
    return makeFiles(names);
  }

  // A command of this name that runs `script` instead of the system's.
  void standIn(const std::string& name, const std::string& script) {
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / name) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  }

  Options options(Options o = {}) const {
    o.workdir = work();
    if (fs::exists(root_ / "bin")) o.env["PATH"] = (root_ / "bin").string() + ":" + std::getenv("PATH");
    return o;
  }

  Options fastSleep(Options o = {}) const { return suite::test::fastSleep(options(std::move(o))); }

  OwnedDir owned_;  // removed after the test, or by the next sweep should it die
  fs::path root_;
};

TEST_F(PopenRelay, CopiesASmallListingOnEveryPass) {
  const std::string listing = makeFiles({"beta", "alpha", "gamma"});
  auto& guest = start("popen-relay", fastSleep({.output = Output::Terminal}));
  const std::string expected = withCrLf(repeated(listing, 5));
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= expected.size(); }, 20s));
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
  EXPECT_EQ(guest.errors(), "");
}

// Larger than the write stream's buffer: the listing goes to the writing command in
// several writes during the copy, and still reaches both it and standard output whole. A
// stand-in sort keeps what it is given.
TEST_F(PopenRelay, CopiesAListingLargerThanAStdioBuffer) {
  const std::string listing = makeManyFiles(400, 40);
  ASSERT_GT(listing.size(), 3 * 4096u);
  const fs::path received = root_ / "received";
  standIn("sort", "cat >> '" + received.string() + "'");
  auto& guest = start("popen-relay", fastSleep());
  const std::string expected = repeated(listing, 3);
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= expected.size(); }, 20s));
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
  EXPECT_EQ(guest.errors(), "");
  // Two passes are over, so their commands have taken everything.
  std::string sorted = proc::readText(received).value_or("");
  ASSERT_GE(sorted.size(), 2 * listing.size());
  EXPECT_EQ(sorted.substr(0, 2 * listing.size()), repeated(listing, 2))
      << "the writing command got other text";
}

// Nothing visible: the pattern stays unexpanded, ls complains on the inherited standard
// error, the copy ends at once and the passes go on.
class PopenRelayEmpty : public PopenRelay, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PopenRelayEmpty, CopiesNothingAndGoesOn) {
  makeFiles(GetParam());
  auto& guest = start("popen-relay", fastSleep({.output = Output::Terminal}));
  ASSERT_TRUE(guest.waitUntil([&] { return occurrences(guest.errors(), "ls: ") >= 3; }, 20s));
  EXPECT_EQ(guest.output(), "");
  EXPECT_FALSE(guest.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(Directories, PopenRelayEmpty,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{".hidden"}),
                         [](const auto& info) { return info.param.empty() ? "Empty" : "OnlyHidden"; });

// Real time on a terminal, where each pass's listing shows as it is copied: in each pause
// both commands are reaped and only "/dev/null" is open besides the standard streams; a
// later pause looks the same, so nothing piles up from pass to pass.
TEST_F(PopenRelay, PauseHoldsOnlyDevNullAndNoCommands) {
  const std::string listing = withCrLf(makeFiles({"one", "two"}));
  auto& guest = start("popen-relay", options({.output = Output::Terminal}));
  auto inPause = [&] { return peek::blockedIn(guest.pid()) == SYS_clock_nanosleep; };
  std::map<int, std::string> first;
  for (int pass = 1; pass <= 2; ++pass) {
    ASSERT_TRUE(guest.waitUntil(
        [&] { return occurrences(guest.output(), listing) == size_t(pass) && inPause(); }, 10s))
        << "pause " << pass << " never came";
    auto files = extraFiles(guest.pid());
    auto children = proc::childrenOf(guest.pid());
    ASSERT_TRUE(inPause()) << "the pause ended while looking";
    EXPECT_TRUE(children.empty()) << children.size() << " commands during pause " << pass;
    ASSERT_EQ(files.size(), 1u) << "pause " << pass << ": " << testing::PrintToString(files);
    EXPECT_EQ(files.begin()->second, "/dev/null");
    if (pass == 1) first = files;
    EXPECT_EQ(files, first) << "pause " << pass;
  }
}

// A stand-in ls that prints one line and then waits holds the guest in its copy.
TEST_F(PopenRelay, CopyHoldsBothCommandsBothPipesAndBothDevices) {
  standIn("ls", "echo listed; exec sleep 1000");
  auto& guest = start("popen-relay", options({.output = Output::Terminal}));
  ASSERT_TRUE(guest.waitForOutput("listed\r\n", 10s));
  ASSERT_TRUE(guest.waitUntil([&] { return peek::blockedIn(guest.pid()) == SYS_read; }, 5s));

  auto files = extraFiles(guest.pid());
  std::map<std::string, int> pipes;  // pipe -> the guest's descriptor on it
  std::multiset<std::string> devices;
  int zeroFd = -1;
  for (auto& [fd, target] : files) {
    if (target.rfind("pipe:", 0) == 0) {
      pipes[target] = fd;
    } else {
      devices.insert(target);
    }
    if (target == "/dev/zero") zeroFd = fd;
  }
  EXPECT_EQ(pipes.size(), 2u) << testing::PrintToString(files);
  EXPECT_EQ(devices, (std::multiset<std::string>{"/dev/null", "/dev/zero"})) << testing::PrintToString(files);

  // Each command is a child of the guest and whatever that started; tell them apart by
  // the guest's pipe that their standard input (writing command) or output (reading) is on.
  auto children = proc::childrenOf(guest.pid());
  ASSERT_EQ(children.size(), 2u);
  auto commandOf = [&](pid_t pid) {
    for (pid_t up = pid; up > 0;) {
      auto parent = proc::statField(up, 4);
      if (!parent) return -1;
      if (std::stoi(*parent) == guest.pid()) return up;
      up = std::stoi(*parent);
    }
    return -1;
  };
  std::map<pid_t, std::vector<pid_t>> members;  // command -> its processes
  std::map<pid_t, std::string> role;            // command -> "reading" or "writing"
  for (pid_t pid : guest.processes()) {
    pid_t command = commandOf(pid);
    if (command < 0) continue;
    members[command].push_back(pid);
    auto all = proc::openFiles(pid);
    if (pipes.count(all[0])) role[command] = "writing";
    if (pipes.count(all[1])) role[command] = "reading";
  }
  ASSERT_EQ(role.size(), 2u) << testing::PrintToString(role);
  for (auto& [command, what] : role) {
    for (pid_t pid : members[command]) {
      auto held = extraFiles(pid);
      // Every process of the writing command holds the guest's own "/dev/zero" open file.
      bool zero = held.count(zeroFd) && peek::sameOpenFile(guest.pid(), zeroFd, pid, zeroFd);
      EXPECT_EQ(zero, what == "writing") << "the " << what << " command's " << testing::PrintToString(held);
      for (auto& [fd, target] : held) {
        EXPECT_NE(target, "/dev/null") << "the " << what << " command inherited /dev/null";
        if (what == "reading") {
          EXPECT_NE(target, "/dev/zero") << "the reading command inherited /dev/zero";
        }
      }
    }
  }
}

struct Failure {
  const char* name;
  Options options;
  const char* report;         // a pattern: the system's text for a failed process start varies
  bool commandStarted;        // the reading command ran before the failure
  bool unprivileged = false;  // run as a user of its own (root ignores RLIMIT_NPROC)
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class PopenRelayFailure : public PopenRelay, public testing::WithParamInterface<Failure> {};

TEST_P(PopenRelayFailure, ReportsAndExitsOne) {
  makeFiles({"a"});
  Options o = GetParam().options;
  std::string program = "popen-relay";
  std::optional<SpareUser> user;
  if (GetParam().unprivileged) {
    user.emplace();
    o.uid = user->id();
    o.gid = user->id();
    ASSERT_EQ(chown(work().c_str(), user->id(), -1), 0);
    program = user->guest("popen-relay");
  }
  auto& guest = start(program, options(std::move(o)));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), testing::MatchesRegex(GetParam().report)));
  EXPECT_EQ(guest.output(), "");
  // The guest leaves without closing the reading command; the init reaps it.
  if (GetParam().commandStarted) {
    EXPECT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 5s));
  } else {
    EXPECT_TRUE(guest.orphans().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, PopenRelayFailure,
    testing::Values(Failure{"ReadingCommandWithoutDescriptors",
                            {.limits = {{RLIMIT_NOFILE, 4}}},
                            "popen: Too many open files\n",
                            false},
                    Failure{"WritingCommandWithoutDescriptors",
                            {.limits = {{RLIMIT_NOFILE, 5}}},
                            "popen: Too many open files\n",
                            true},
                    Failure{"NoProcesses", {.limits = {{RLIMIT_NPROC, 1}}}, "popen: [^\n]+\n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in sort that leaves without reading breaks the writing pipe. The listing is
// larger than the pipe holds, so the guest's writes meet the broken pipe during the copy.
struct BrokenPipeCase {
  const char* name;
  bool ignorePipe;
  ExitStatus status;
  const char* report;
};

void PrintTo(const BrokenPipeCase& c, std::ostream* os) { *os << c.name; }

class PopenRelayBrokenPipe : public PopenRelay, public testing::WithParamInterface<BrokenPipeCase> {};

TEST_P(PopenRelayBrokenPipe, EndsOnTheFirstFailedWrite) {
  makeManyFiles(600, 200);
  standIn("sort", "exit 0");
  // The shell keeps the guest's pid; an ignored SIGPIPE survives its exec.
  const std::string script = std::string(GetParam().ignorePipe ? "trap '' PIPE; " : "") + "exec " +
                             suiteBinary("popen-relay").string();
  auto& guest = start("/bin/sh", options({.args = {"-c", script}}));
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, GetParam().status) << status->describe();
  guest.readFor(50ms);
  // Only the first line is the guest's: ls may then complain of its own broken pipe.
  EXPECT_EQ(guest.errors().substr(0, guest.errors().find('\n') + 1), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, PopenRelayBrokenPipe,
                         testing::Values(BrokenPipeCase{"Ignored", true, ExitStatus::exitedWith(1),
                                                        "fputc: Broken pipe\n"},
                                         BrokenPipeCase{"Default", false, ExitStatus::killedBy(SIGPIPE), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
