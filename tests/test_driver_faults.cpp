// guest-driver under faults: killed with SIGKILL in the middle of a run, cut off from its
// reader, interrupted while a checkpointer hangs, or given a checkpointer that hangs,
// fails without a word or lies, or a criu whose dumps hang on this platform, which the
// driver's probe finds before any guest runs. Whatever happens it leaves no process and
// no directory behind and says what happened. The checkpointers that misbehave are shell
// scripts: a fake criu (taken through SUITE_CRIU) and command templates. The driver runs
// as a guest, so that nothing it starts can outlive a test, and what it leaves is looked
// for among the descendants of that guest's init before the guest is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "criu.hpp"
#include "driver_test.hpp"
#include "fake_criu.hpp"
#include "freezer.hpp"
#include "guest.hpp"
#include "platform_check.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

std::string commandLine(pid_t pid) {
  std::string text = proc::readText("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Every live process below `root`, zombies left out.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    pid_t pid = next.back();
    next.pop_back();
    for (pid_t child : proc::childrenOf(pid)) {
      next.push_back(child);
      if (proc::state(child).value_or('Z') != 'Z') found.push_back(child);
    }
  }
  return found;
}

std::string describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += std::to_string(pid) + ": " + commandLine(pid) + "\n";
  return text;
}

// Waits until nothing the driver started is left: no process below the init of the
// guest the driver ran in. The driver must have ended.
::testing::AssertionResult nothingLeft(Guest& driver, Duration timeout = 15s) {
  std::vector<pid_t> left;
  if (driver.waitUntil([&] { return (left = descendants(driver.initPid())).empty(); }, timeout))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left running:\n" << describe(left);
}

// A criu stand-in (see fake_criu.hpp) whose dump runs `dump` and whose restore, and
// anything else but a check, runs `restore`.
std::filesystem::path fakeCriu(const std::filesystem::path& dir, const std::string& dump,
                               std::string restore = "exit 1") {
  if (restore.empty()) restore = "exit 1";
  return writeFakeCriu(dir / "criu", {.dump = dump, .restore = restore, .others = restore});
}

std::map<std::string, std::optional<std::string>> withCriu(const std::filesystem::path& criu) {
  return {{"SUITE_CRIU", criu.string()}};
}

// No stand-in passes the driver's probe of criu (it restores nothing): taking the way
// around a fault of the platform unasked skips the probe, and the stand-in ignores it.
const std::vector<std::string> unprobed = {"--platform-workaround", "no-breakpoints"};

struct Killing {
  std::string name;
  std::vector<std::string> checkpointer;
  // Killed `after` a process below the driver (the driver's own left out) has this in
  // its command line.
  std::string moment;
  Duration after = 0ms;
  bool needsCriu = false;
};
void PrintTo(const Killing& k, std::ostream* out) { *out << k.name; }

class DriverKilled : public DriverTestWithParam<Killing> {};

// Killed at a busy moment of a run of every guest, 8 at a time, the driver leaves no
// process, and so no namespace or IPC object (each guest's lives only as long as its
// processes), and the next run removes the directory and the freezer cgroups it left.
TEST_P(DriverKilled, LeavesNothingBehind) {
  SKIP_WITHOUT_DRIVER();
  const Killing& k = GetParam();
  if (k.needsCriu) SKIP_UNLESS_CRIU_USABLE();
  Scratch scratch("driver-faults");
  std::vector<std::string> args = {"run", "--all", "-j", "8", "--cycles", "3"};
  args.insert(args.end(), k.checkpointer.begin(), k.checkpointer.end());
  auto& driver = startDriver(args, scratch.path);
  const std::string self = std::filesystem::canonical(DRIVER_BINARY).string();
  ASSERT_TRUE(driver.waitUntil(
      [&] {
        auto pids = descendants(driver.initPid());
        return std::any_of(pids.begin(), pids.end(), [&](pid_t pid) {
          return proc::executable(pid) != self && commandLine(pid).find(k.moment) != std::string::npos;
        });
      },
      k.needsCriu ? platformCheck().criuDeadline(60s) : 60s))
      << "no process ran " << k.moment;
  driver.readFor(k.after);
  driver.signal(SIGKILL);
  ASSERT_EQ(driver.waitForExit(10s), ExitStatus::killedBy(SIGKILL));
  EXPECT_TRUE(nothingLeft(driver));
  driver.kill();

  // The directory of the killed run is removed by the next.
  ASSERT_EQ(leftIn(scratch.path).size(), 1u);
  EXPECT_THAT(*leftIn(scratch.path).begin(), testing::StartsWith("guest-driver-"));
  auto& next = startDriver({"run", "ckpt-request"}, scratch.path);
  EXPECT_EQ(next.waitForExit(30s), ExitStatus::exitedWith(0));
  EXPECT_TRUE(nothingLeft(next));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
  EXPECT_THAT(suite::Freezer::leftBehind(), testing::IsEmpty()) << "freezer cgroups nobody holds";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DriverKilled,
    testing::Values(
        Killing{"Natively", {}, "suite/pair-drain", 1500ms},
        Killing{"UnderACommandCheckpointer",
                {"--checkpointer", "command", "--checkpoint-command",
                 "kill -STOP {pids}; echo {pids} > {images}/pids; sleep 0.5", "--restart-command",
                 "kill -CONT $(cat {images}/pids)"},
                "sleep 0.5"},
        // A guest's first restore, not the probe's before any guest runs.
        Killing{"WhileCriuRestores", {"--checkpointer", "criu"}, "/cycle-1 -o restore.log", 0ms, true}),
    [](const auto& info) { return info.param.name; });

class DriverFaults : public DriverTest {};

// `guest-driver ... | head -1`: once its reader is gone the driver ends its runs as if
// interrupted, with 128 + SIGPIPE, and leaves nothing.
TEST_F(DriverFaults, EndsWhenItsReaderIsGone) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-faults");
  Scratch status;
  std::string script = "{ " + std::string(DRIVER_BINARY) +
                       " run tick-fast tick-slow pty-echo pair-drain -j 4; echo $? > " +
                       (status.path / "status").string() + "; } | head -1";
  Guest& shell =
      start("/bin/sh", {.args = {"-c", script}, .env = {{"TMPDIR", scratch.path.string()}}, .ownProc = true});
  ASSERT_EQ(shell.waitForExit(30s), ExitStatus::exitedWith(0));
  EXPECT_THAT(shell.output(), testing::StartsWith("platform: kernel "));
  EXPECT_EQ(readFile(status.path / "status"), std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_TRUE(nothingLeft(shell));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

struct Hang {
  std::string name;
  bool fakeCriu = false;  // else a hung checkpoint command
  int signal;
};
void PrintTo(const Hang& h, std::ostream* out) { *out << h.name; }

class DriverInterrupted : public DriverTestWithParam<Hang> {};

// A signal ends the run at once, however long the hung checkpointer would still be
// given: the hung process is killed, the guest fails as interrupted, and the driver
// exits with 128 + the signal.
TEST_P(DriverInterrupted, EndsAHungCheckpointerAtOnce) {
  SKIP_WITHOUT_DRIVER();
  const Hang& h = GetParam();
  Scratch scratch("driver-faults");
  Scratch tools;
  const std::string hang = "touch " + (tools.path / "hung").string() + "; exec sleep 600";
  std::vector<std::string> args = {"run", "tick-slow", "--command-timeout",
                                   "600", "--json",    (tools.path / "r.json").string()};
  std::map<std::string, std::optional<std::string>> env;
  if (h.fakeCriu) {
    env = withCriu(fakeCriu(tools.path, hang));
    args.insert(args.end(), {"--checkpointer", "criu"});
    args.insert(args.end(), unprobed.begin(), unprobed.end());
  } else {
    args.insert(args.end(),
                {"--checkpointer", "command", "--checkpoint-command", hang, "--restart-command", "true"});
  }
  auto& driver = startDriver(args, scratch.path, {.env = env});
  ASSERT_TRUE(driver.waitUntil([&] { return std::filesystem::exists(tools.path / "hung"); }, 30s));
  driver.signal(h.signal);
  // Far less than the 600 s the checkpointer had.
  ASSERT_EQ(driver.waitForExit(20s), ExitStatus::exitedWith(128 + h.signal));
  auto json = nlohmann::json::parse(readFile(tools.path / "r.json"), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_THAT(json["guests"][0]["reason"].get<std::string>(), testing::HasSubstr("was interrupted"));
  EXPECT_TRUE(nothingLeft(driver));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

INSTANTIATE_TEST_SUITE_P(Checkpointers, DriverInterrupted,
                         testing::Values(Hang{"CriuDumpBySIGINT", true, SIGINT},
                                         Hang{"CheckpointCommandBySIGTERM", false, SIGTERM}),
                         [](const auto& info) { return info.param.name; });

struct CriuFault {
  std::string name;
  std::string dump;
  std::string restore;
  std::string reason;  // a regular expression the guest's reason must match whole
  std::string guest = "tick-slow";
};
void PrintTo(const CriuFault& f, std::ostream* out) { *out << f.name; }

class DriverGivenABadCriu : public DriverTestWithParam<CriuFault> {};

// What a criu that hangs, fails without a word or lies comes out as: the guest's reason
// says what happened, and the run ends as a failure with nothing left.
TEST_P(DriverGivenABadCriu, SaysWhatHappened) {
  SKIP_WITHOUT_DRIVER();
  const CriuFault& f = GetParam();
  Scratch scratch("driver-faults");
  Scratch tools;
  auto criu = fakeCriu(tools.path, f.dump, f.restore);
  std::vector<std::string> args = {"run",
                                   f.guest,
                                   "--checkpointer",
                                   "criu",
                                   "--command-timeout",
                                   "1",
                                   "--json",
                                   (tools.path / "r.json").string()};
  args.insert(args.end(), unprobed.begin(), unprobed.end());
  auto& driver = startDriver(args, scratch.path, {.env = withCriu(criu)});
  auto status = driver.waitForExit(60s);
  ASSERT_TRUE(status);
  ASSERT_EQ(*status, ExitStatus::exitedWith(1));
  auto json = nlohmann::json::parse(readFile(tools.path / "r.json"), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_THAT(json["guests"][0]["reason"].get<std::string>(), testing::MatchesRegex(f.reason));
  EXPECT_TRUE(nothingLeft(driver));
  // Nothing is left but the failing guest's directory, named in the results, which holds
  // the criu command that failed as it ran.
  ASSERT_TRUE(json["guests"][0].contains("kept")) << json["guests"][0].dump();
  std::filesystem::path kept = json["guests"][0]["kept"].get<std::string>();
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{kept.filename().string()});
  EXPECT_THAT(readFile(kept / "commands.txt"), testing::HasSubstr(criu.string() + " dump "));
}

const std::string rlimitThenError =
    "printf '(00.001) Error (criu/util.c:1533): rlimit: Can'\\''t setup RLIMIT_NOFILE for self: Operation "
    "not "
    "permitted\\n(00.002) Error (criu/cr-dump.c:1): cannot dump\\n' > \"$dir/$log\"; exit 1";

INSTANTIATE_TEST_SUITE_P(
    Fakes, DriverGivenABadCriu,
    testing::Values(
        CriuFault{"HangsInTheDump", "exec sleep 600", "",
                  "checkpoint 1 failed: criu dump did not return within 1 s"},
        CriuFault{
            "FailsWithoutAnErrorLine", "printf 'dumping\\nnearly done\\n' > $dir/$log; exit 1", "",
            "checkpoint 1 failed: criu exited with status 1 and wrote no error to its log; its log ends: "
            "dumping \\| nearly done"},
        CriuFault{"IsKilledBeforeItWritesALog", "kill -SEGV $$", "",
                  "checkpoint 1 failed: criu killed by SIGSEGV.* and wrote no error to its log \\(its log is "
                  "empty\\)"},
        // Says the dump worked but leaves the guest running, then restores nothing.
        CriuFault{"LiesAboutBoth", "exit 0", "exit 0",
                  "restart 1 failed: criu restore returned but wrote no pid to .*/restored.pid"},
        // criu says it of every run here, and goes on: the reason quotes the error only,
        // for a checkpoint of the driver's and for one the guest asked for alike.
        CriuFault{"FailsAfterTheHarmlessRlimitLine", rlimitThenError, "",
                  "checkpoint 1 failed: \\(00.002\\) Error \\(criu/cr-dump.c:1\\): cannot dump"},
        CriuFault{
            "FailsTheRequestAfterTheHarmlessRlimitLine", rlimitThenError, "",
            "the checkpoint the guest asked for \\(1\\) failed: \\(00.002\\) Error \\(criu/cr-dump.c:1\\): "
            "cannot dump",
            "ckpt-request"}),
    [](const auto& info) { return info.param.name; });

class DriverProbe : public DriverTest {};

// Where criu's dumps hang waiting for a task to trap unless it runs without hardware
// breakpoints (a stand-in for the real criu on a machine whose breakpoints never fire),
// the probe finds it out before any guest runs: the run takes criu's own way around it,
// says so in one line at its start, passes its guest, and every report carries it.
TEST_F(DriverProbe, TakesTheWayAroundADumpHangingAtATrap) {
  SKIP_WITHOUT_DRIVER();
  std::string why;
  auto real = usableCriu(&why);
  if (!real) GTEST_SKIP() << why;
  Scratch scratch("driver-faults");
  Scratch tools;
  auto criu = writeFakeCriu(tools.path / "criu", {.check = "exec \"$real\" \"$@\"",
                                                  .dump = dumpHangingAtTrap(true),
                                                  .restore = "exec \"$real\" \"$@\"",
                                                  .others = "exec \"$real\" \"$@\"",
                                                  .real = real->path()});
  auto report = [&](const char* name) { return (tools.path / name).string(); };
  auto run = runDriver({"run", "tick-slow", "--checkpointer", "criu", "--json", report("r.json"), "--junit",
                        report("r.xml"), "--results-page", report("r.md")},
                       scratch.path, {.timeout = platformCheck().criuDeadline(120s), .env = withCriu(criu)});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  const std::string note = "criu runs without them (CRIU_FAULT=130)";
  std::istringstream lines(run.output);
  std::string platform, says, checkpointer;
  std::getline(lines, platform);
  std::getline(lines, says);
  std::getline(lines, checkpointer);
  EXPECT_THAT(platform, testing::StartsWith("platform: kernel "));
  EXPECT_THAT(says, testing::AllOf(testing::StartsWith("criu: "), testing::EndsWith(note)));
  EXPECT_THAT(checkpointer, testing::StartsWith("checkpointer criu, "));
  EXPECT_EQ(run.output.find(note), run.output.rfind(note)) << "said more than once";
  EXPECT_NE(run.output.find("PASS tick-slow"), std::string::npos);
  auto json = nlohmann::json::parse(readFile(report("r.json")), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["platform"]["workaround"], "CRIU_FAULT=130") << json["platform"].dump();
  EXPECT_TRUE(json["platform"].contains("probe")) << json["platform"].dump();
  EXPECT_THAT(readFile(report("r.xml")),
              testing::HasSubstr("<property name=\"platform.workaround\" value=\"CRIU_FAULT=130\"/>"));
  EXPECT_THAT(readFile(report("r.md")), testing::HasSubstr(", workaround CRIU_FAULT=130.\n"));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

struct ProbeFailure {
  std::string name;
  std::string dump;
  std::vector<std::string> args;
  std::vector<std::string> says;  // each in the reason, in this order
};
void PrintTo(const ProbeFailure& f, std::ostream* out) { *out << f.name; }

class DriverProbeFails : public DriverTestWithParam<ProbeFailure> {};

// Where no way around the hang works, or none is allowed, the driver stops before any
// guest runs: at once (each of the probe's steps is given 5 s of a silent log, not the
// command timeout of 120 s), with the status of a checkpointer not available here, the
// cause and the last lines of criu's log.
TEST_P(DriverProbeFails, StopsAtOnceNamingTheCause) {
  SKIP_WITHOUT_DRIVER();
  const ProbeFailure& f = GetParam();
  Scratch scratch("driver-faults");
  Scratch tools;
  auto criu = writeFakeCriu(tools.path / "criu", {.dump = f.dump});
  std::vector<std::string> args = {"run",  "tick-slow", "--checkpointer",
                                   "criu", "--json",    (tools.path / "r.json").string()};
  args.insert(args.end(), f.args.begin(), f.args.end());
  auto& driver = startDriver(args, scratch.path, {.env = withCriu(criu)});
  ASSERT_EQ(driver.waitForExit(60s), ExitStatus::exitedWith(77));
  driver.readFor(50ms);
  std::string pattern = "guest-driver: checkpointer criu cannot be used here: ";
  for (const auto& part : f.says)
    pattern += ".*" + std::regex_replace(part, std::regex(R"([()|.*+?\[\]])"), R"(\$&)");
  EXPECT_THAT(driver.errors(), testing::ContainsRegex(pattern));
  EXPECT_EQ(driver.output().find("tick-slow"), std::string::npos) << "a guest ran";
  auto json = nlohmann::json::parse(readFile(tools.path / "r.json"), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_THAT(json["unavailable"].get<std::string>(), testing::HasSubstr(f.says.front()));
  EXPECT_TRUE(nothingLeft(driver));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, DriverProbeFails,
    testing::Values(
        ProbeFailure{"HangsWithAndWithoutBreakpoints",
                     dumpHangingAtTrap(false),
                     {},
                     {"criu dump stalled: its log did not grow for 5 s; it was waiting for a task to trap",
                      "its log ends: ", "Waiting for 3 to trap",
                      "and without hardware breakpoints (CRIU_FAULT=130): criu dump stalled",
                      "Waiting for 3 to trap"}},
        ProbeFailure{"HangsAndTheWayAroundIsOff",
                     dumpHangingAtTrap(true),
                     {"--platform-workaround", "off"},
                     {"criu dump stalled: its log did not grow for 5 s; it was waiting for a task to trap",
                      "criu's way around it, running without hardware breakpoints (CRIU_FAULT=130), is off",
                      "its log ends: ", "Waiting for 3 to trap"}}),
    [](const auto& info) { return info.param.name; });

// A checkpoint command's log with bytes that are not UTF-8, and one whose end is cut
// inside a character: the reports carry both, escaped where they must be, whole
// characters otherwise.
TEST_F(DriverFaults, ReportsBytesThatAreNotText) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-faults");
  Scratch tools;
  // 200 two-byte characters and a newline: the last 300 bytes start inside one.
  const std::string accents = "for i in $(seq 200); do printf '\\303\\251'; done; echo; exit 3";
  const std::string bad = "printf 'bad \\377\\376 bytes\\n'; exit 4";
  auto& driver = startDriver(
      {"run", "tick-slow", "pty-echo", "-j", "2", "--checkpointer", "command", "--checkpoint-command",
       "case {workdir} in *tick-slow*) " + accents + ";; *) " + bad + ";; esac", "--restart-command", "true",
       "--json", (tools.path / "r.json").string(), "--junit", (tools.path / "r.xml").string()},
      scratch.path);
  ASSERT_EQ(driver.waitForExit(60s), ExitStatus::exitedWith(1));
  auto json = nlohmann::json::parse(readFile(tools.path / "r.json"), nullptr, false);
  ASSERT_TRUE(json.is_object()) << "not valid JSON:\n" << readFile(tools.path / "r.json");
  std::map<std::string, std::string> reasons;
  for (const auto& g : json["guests"]) reasons[g["name"]] = g["reason"];
  std::string whole;
  for (int i = 0; i < 149; ++i) whole += "\xc3\xa9";
  EXPECT_EQ(reasons["tick-slow"], "checkpoint 1 failed: the command exited with status 3: ..." + whole);
  EXPECT_EQ(reasons["pty-echo"],
            "checkpoint 1 failed: the command exited with status 4: bad \\xff\\xfe bytes");
  std::string xml = readFile(tools.path / "r.xml");
  EXPECT_EQ(xml.find('\xff'), std::string::npos) << "a byte that is not UTF-8 in the JUnit file";
  EXPECT_NE(xml.find("bad \\xff\\xfe bytes"), std::string::npos) << xml;
}

}  // namespace
