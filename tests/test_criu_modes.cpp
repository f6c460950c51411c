// The criu checkpointer's modes (--mode) through the built guest-driver: real criu runs
// of two guests in every mode this machine can do, the modes that need memory tracking
// reported unavailable before the run where the kernel has none, the options and the
// chains of image directories each mode hands criu (seen through a criu that records
// its arguments), the run's own criu options in each, --mode refused for the other
// checkpointers, and criu's background services (page-server) ended with nothing left
// listening.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "criu.hpp"
#include "driver_test.hpp"
#include "fake_criu.hpp"
#include "guest.hpp"
#include "platform_check.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The driver, with time for criu's runs (as fast as the platform check found criu here)
// and changes to its environment; its transcript shown once should the test fail.
class CriuTest : public DriverTest {
 protected:
  DriverRun driver(std::vector<std::string> args, const std::filesystem::path& tmp, Duration timeout = 240s,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    return runDriver(std::move(args), tmp,
                     {.timeout = platformCheck().criuDeadline(timeout), .env = std::move(env)});
  }
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The lines of `file` that start with `mode ` (criu's first argument), in order.
std::vector<std::string> callsOf(const std::filesystem::path& file, const std::string& mode) {
  std::vector<std::string> calls;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(mode + " ", 0) == 0) calls.push_back(line);
  }
  return calls;
}

// The word after `option` in a recorded call, or "" when it has none.
std::string valueOf(const std::string& call, const std::string& option) {
  std::istringstream in(call);
  for (std::string word; in >> word;) {
    if (word == option) return in >> word ? word : "";
  }
  return "";
}

bool has(const std::string& call, const std::string& option) {
  std::istringstream in(call);
  for (std::string word; in >> word;) {
    if (word == option) return true;
  }
  return false;
}

// A criu that does nothing but note each call in `dir`/calls and make the image directory it
// is given: version 4, the kernel features criu check finds only when `features` holds,
// a dump that leaves the guest as it is (running its action script's post-dump stage) and
// a restore that names the dumped tree's init. It passes no probe of the driver's: its
// runs take the way around a platform's fault unasked (`unprobed`), which skips the probe.
std::filesystem::path fakeCriu(const std::filesystem::path& dir, bool features) {
  std::string missing =
      "if [ \"$3\" = mem_dirty_track ]; then\n"
      "      echo 'Warn  (criu/cr-check.c:824): Dirty tracking is OFF. Memory snapshot will not work.'\n"
      "    else\n"
      "      echo 'Error (criu/cr-check.c:1): UFFD is not supported'\n"
      "    fi\n"
      "    exit 1";
  return writeFakeCriu(
      dir / "fake-criu",
      {.check = features ? "exit 0" : missing,
       .dump = "mkdir -p \"$dir\"; echo \"$pid\" > \"$dir/fake.pid\"\n"
               "    if [ -n \"$script\" ]; then CRTOOLS_SCRIPT_ACTION=post-dump \"$script\"; fi",
       .restore = "cp \"$dir/fake.pid\" \"$pidfile\"",
       .others = "mkdir -p \"$dir\"",
       .calls = dir / "calls"});
}

const std::vector<std::string> unprobed = {"--platform-workaround", "no-breakpoints"};

// A criu that notes each call in `dir`/calls (the driver's probe's left out) and is the
// real one.
std::filesystem::path recordingCriu(const std::filesystem::path& dir, const std::string& real) {
  const std::string asReal = "exec \"$real\" \"$@\"";
  return writeFakeCriu(dir / "recording-criu", {.check = asReal,
                                                .dump = asReal,
                                                .restore = asReal,
                                                .others = asReal,
                                                .calls = dir / "calls",
                                                .real = real});
}

#define SKIP_WITHOUT_CRIU()     \
  SKIP_WITHOUT_DRIVER();        \
  std::string why;              \
  auto criu = usableCriu(&why); \
  if (!criu) GTEST_SKIP() << why

// Every mode the kernel can do here, two guests (one with shared memory) through two
// cycles each; the others are reported unavailable with the reason, exit 77.
class CriuModes : public CriuTest, public testing::WithParamInterface<std::string> {};

TEST_P(CriuModes, RunsTwoGuestsThroughTwoCyclesOrSaysWhyNot) {
  SKIP_WITHOUT_CRIU();
  const std::string mode = GetParam();
  Scratch scratch("criu-modes");
  auto json = scratch.path / "r.json";
  auto run = driver({"run", "tick-slow", "shm-pingpong", "-j", "2", "--checkpointer", "criu", "--mode", mode,
                     "--cycles", "2", "--json", json.string()},
                    scratch.path);
  bool tracking = mode == "pre-dump" || mode == "snapshot";
  if (tracking) {
    if (std::string missing = criu->memoryTrackingMissing(); !missing.empty()) {
      EXPECT_EQ(run.status, ExitStatus::exitedWith(77));
      EXPECT_NE(run.errors.find("criu mode " + mode + " is not available: " + missing), std::string::npos);
      EXPECT_EQ(run.output.find("PASS"), std::string::npos) << "a guest ran";
      // The JSON says so too, for a page of every mode.
      const std::string report = readFile(json);
      EXPECT_NE(report.find("\"unavailable\": \"criu mode " + mode + " is not available: "),
                std::string::npos)
          << report;
      EXPECT_NE(report.find("\"mode\": \"" + mode + "\""), std::string::npos) << report;
      return;
    }
  }
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_NE(run.output.find("2 of 2 guests passed"), std::string::npos);
  const std::string results = readFile(json);
  EXPECT_NE(results.find("\"mode\": \"" + mode + "\""), std::string::npos) << "the JSON lacks the mode";
  // Every dump says how many pages it wrote: two guests, two cycles each.
  std::regex written(R"("pagesWritten": [1-9][0-9]*)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(results.begin(), results.end(), written), std::sregex_iterator()), 4)
      << results;
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{"r.json"}) << "the run left something behind";
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CriuModes,
                         testing::Values("dump", "pre-dump", "snapshot", "leave-running", "page-server",
                                         "lazy-pages"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

class CriuModeCalls : public CriuTest {};

// The page server writes into a directory of its own, on the port the dump sends to,
// and the restore runs from that directory.
TEST_F(CriuModeCalls, PageServerReceivesThePagesTheRestoreRunsFrom) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  auto wrapper = recordingCriu(scratch.path, criu->path());
  auto run = driver({"run", "tick-slow", "--checkpointer", "criu", "--mode", "page-server", "--cycles", "1"},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto servers = callsOf(scratch.path / "calls", "page-server");
  auto dumps = callsOf(scratch.path / "calls", "dump");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(servers.size(), 1u) << readFile(scratch.path / "calls");
  ASSERT_EQ(dumps.size(), 1u) << readFile(scratch.path / "calls");
  ASSERT_EQ(restores.size(), 1u) << readFile(scratch.path / "calls");
  EXPECT_EQ(valueOf(servers[0], "--address"), "127.0.0.1") << servers[0];
  EXPECT_FALSE(valueOf(servers[0], "--port").empty()) << servers[0];
  EXPECT_TRUE(has(dumps[0], "--page-server")) << dumps[0];
  EXPECT_EQ(valueOf(dumps[0], "--port"), valueOf(servers[0], "--port")) << dumps[0];
  EXPECT_NE(valueOf(dumps[0], "-D"), valueOf(servers[0], "-D"))
      << "the dump wrote into the server's directory";
  EXPECT_EQ(valueOf(restores[0], "-D"), valueOf(servers[0], "-D")) << restores[0];
}

// The lazy restore has a lazy-pages daemon on its image directory.
TEST_F(CriuModeCalls, LazyPagesServesTheRestore) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  auto wrapper = recordingCriu(scratch.path, criu->path());
  auto run = driver({"run", "tick-slow", "--checkpointer", "criu", "--mode", "lazy-pages", "--cycles", "1"},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto daemons = callsOf(scratch.path / "calls", "lazy-pages");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(daemons.size(), 1u) << readFile(scratch.path / "calls");
  ASSERT_EQ(restores.size(), 1u) << readFile(scratch.path / "calls");
  EXPECT_TRUE(has(restores[0], "--lazy-pages")) << restores[0];
  EXPECT_EQ(valueOf(restores[0], "-D"), valueOf(daemons[0], "-D")) << restores[0];
}

// The run's own criu options (--criu-option) where criu takes each, in every dump and
// restore, a request client's too: one for both, one for the dumps, one for the restores.
TEST_F(CriuModeCalls, RunOptionsGoWhereCriuTakesThem) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  auto wrapper = recordingCriu(scratch.path, criu->path());
  auto run = driver({"run", "tick-slow", "ckpt-request", "-j", "2", "--checkpointer", "criu", "--cycles", "1",
                     "--criu-option", "--tcp-established", "--criu-option", "--ghost-limit=2M",
                     "--criu-option", "--weak-sysctls"},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto dumps = callsOf(scratch.path / "calls", "dump");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(dumps.size(), 2u) << readFile(scratch.path / "calls");
  ASSERT_EQ(restores.size(), 2u) << readFile(scratch.path / "calls");
  for (const auto& dump : dumps) {
    EXPECT_TRUE(has(dump, "--tcp-established") && has(dump, "--ghost-limit=2M")) << dump;
    EXPECT_FALSE(has(dump, "--weak-sysctls")) << dump;
  }
  for (const auto& restore : restores) {
    EXPECT_TRUE(has(restore, "--tcp-established") && has(restore, "--weak-sysctls")) << restore;
    EXPECT_FALSE(has(restore, "--ghost-limit=2M")) << restore;
  }
}

// Pre-dumps each against the one before, the dump against the last, the restore from
// the dump; memory tracked throughout.
TEST_F(CriuModeCalls, PreDumpsChainIntoTheDump) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("criu-modes");
  auto fake = fakeCriu(scratch.path, true);
  auto run = driver(with({"run", "tick-slow", "--checkpointer", "criu", "--mode", "pre-dump", "--pre-dumps",
                          "3", "--cycles", "1"},
                         unprobed),
                    scratch.path, 120s, {{"SUITE_CRIU", fake.string()}});
  // The fake saves nothing, so the guest cannot come back: only the calls count here.
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  auto pre = callsOf(scratch.path / "calls", "pre-dump");
  auto dumps = callsOf(scratch.path / "calls", "dump");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(pre.size(), 3u) << readFile(scratch.path / "calls");
  ASSERT_EQ(dumps.size(), 1u) << readFile(scratch.path / "calls");
  ASSERT_EQ(restores.size(), 1u) << readFile(scratch.path / "calls");
  for (std::size_t i = 0; i < pre.size(); ++i) {
    std::string dir = "cycle-1-pre-" + std::to_string(i + 1);
    EXPECT_EQ(std::filesystem::path(valueOf(pre[i], "-D")).filename(), dir) << pre[i];
    EXPECT_TRUE(has(pre[i], "--track-mem")) << pre[i];
    EXPECT_EQ(valueOf(pre[i], "--prev-images-dir"), i == 0 ? "" : "../cycle-1-pre-" + std::to_string(i))
        << pre[i];
  }
  EXPECT_EQ(std::filesystem::path(valueOf(dumps[0], "-D")).filename(), "cycle-1") << dumps[0];
  EXPECT_EQ(valueOf(dumps[0], "--prev-images-dir"), "../cycle-1-pre-3") << dumps[0];
  EXPECT_TRUE(has(dumps[0], "--track-mem")) << dumps[0];
  EXPECT_FALSE(has(dumps[0], "--leave-running")) << dumps[0];
  EXPECT_EQ(valueOf(restores[0], "-D"), valueOf(dumps[0], "-D")) << restores[0];
}

// Every cycle a snapshot against the one before, the guest left running but for the
// last, which alone is restored.
TEST_F(CriuModeCalls, SnapshotsChainAndOnlyTheLastIsRestored) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("criu-modes");
  auto fake = fakeCriu(scratch.path, true);
  auto run = driver(
      with({"run", "tick-slow", "--checkpointer", "criu", "--mode", "snapshot", "--cycles", "3"}, unprobed),
      scratch.path, 120s, {{"SUITE_CRIU", fake.string()}});
  // As for the pre-dumps, the last snapshot saved nothing to come back from.
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  auto dumps = callsOf(scratch.path / "calls", "dump");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(dumps.size(), 3u) << readFile(scratch.path / "calls");
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    EXPECT_EQ(std::filesystem::path(valueOf(dumps[i], "-D")).filename(), "cycle-" + std::to_string(i + 1))
        << dumps[i];
    EXPECT_TRUE(has(dumps[i], "--track-mem")) << dumps[i];
    EXPECT_EQ(has(dumps[i], "--leave-running"), i + 1 < dumps.size()) << dumps[i];
    EXPECT_EQ(valueOf(dumps[i], "--prev-images-dir"), i == 0 ? "" : "../cycle-" + std::to_string(i))
        << dumps[i];
  }
  ASSERT_EQ(restores.size(), 1u) << readFile(scratch.path / "calls");
  EXPECT_EQ(valueOf(restores[0], "-D"), valueOf(dumps[2], "-D")) << restores[0];
}

// Leave-running dumps leaving the guest running, its working directory saved as a mount
// of its own, and restores each dump once more as a copy beside the guest, from a copy of
// the working directory. Terminal devices are no external mount: a guest with terminals
// of its own has its devpts instance saved as its own, and each restore mounts it anew.
// This criu's restore names the running guest's init, which is no copy: the guest fails
// naming the copy.
TEST_F(CriuModeCalls, LeaveRunningRestoresEachDumpAsACopy) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("criu-modes");
  auto fake = fakeCriu(scratch.path, true);
  auto run =
      driver(with({"run", "tick-slow", "--checkpointer", "criu", "--mode", "leave-running", "--cycles", "2"},
                  unprobed),
             scratch.path, 120s, {{"SUITE_CRIU", fake.string()}});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_NE(run.output.find("the restored copy: "), std::string::npos);
  auto dumps = callsOf(scratch.path / "calls", "dump");
  auto restores = callsOf(scratch.path / "calls", "restore");
  ASSERT_EQ(dumps.size(), 2u) << readFile(scratch.path / "calls");
  ASSERT_EQ(restores.size(), 2u) << readFile(scratch.path / "calls");
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    EXPECT_TRUE(has(dumps[i], "--leave-running")) << dumps[i];
    EXPECT_NE(dumps[i].find("/work]:guest-workdir"), std::string::npos) << dumps[i];
    EXPECT_EQ(dumps[i].find("mnt[/dev/pts]"), std::string::npos) << dumps[i];
    EXPECT_EQ(valueOf(restores[i], "-D"), valueOf(dumps[i], "-D")) << restores[i];
    EXPECT_NE(restores[i].find("mnt[guest-workdir]:"), std::string::npos) << restores[i];
    EXPECT_NE(restores[i].find("/work-copy-" + std::to_string(i + 1)), std::string::npos) << restores[i];
  }
}

// A criu that is the real one, but for the restores of copies (their log is
// restore-copy.log): once such a copy runs, its main process (the init's child) is
// killed, as a copy that cannot keep what it shares with the guest would die.
std::filesystem::path copyKillingCriu(const std::filesystem::path& dir, const std::string& real) {
  const std::string asReal = "exec \"$real\" \"$@\"";
  return writeFakeCriu(dir / "copy-killing-criu",
                       {.check = asReal,
                        .dump = asReal,
                        .restore = "[ \"$log\" = restore-copy.log ] || exec \"$real\" \"$@\"\n"
                                   "    \"$real\" \"$@\" || exit\n"
                                   "    init=$(cat \"$pidfile\")\n"
                                   "    kill -KILL $(cat /proc/$init/task/$init/children)",
                        .others = asReal,
                        .real = real});
}

// A criu that damages each copy's images before restoring it: `damage` of tools/damage
// done by `python` (one with CRIU's image library), which says why in the restore's log
// where it cannot; every other call goes to the real criu.
std::filesystem::path copyDamagingCriu(const std::filesystem::path& dir, const std::string& real,
                                       const std::string& python, const std::string& damage) {
  const std::string asReal = "exec \"$real\" \"$@\"";
  const std::string tool = std::string(SUITE_SOURCE_DIR) + "/tools/damage/damage.py";
  return writeFakeCriu(
      dir / "copy-damaging-criu",
      {.check = asReal,
       .dump = asReal,
       .restore = "[ \"$log\" = restore-copy.log ] || exec \"$real\" \"$@\"\n    "
                  "said=$(" +
                  shellWord(python) + " " + shellWord(tool) + " " + shellWord(damage) +
                  " \"$dir\" 2>&1) || { echo \"$said\" > \"$dir/$log\"; exit 1; }\n    " + asReal,
       .others = asReal,
       .real = real});
}

// A python that imports CRIU's image library, as the project's scripts provision it; empty
// (and `why` said) where none can be had.
std::string pycriuPython(std::string* why) {
  auto found = spawn(
      {.argv = {std::string(SUITE_SOURCE_DIR) + "/scripts/provision-criu.sh", "--pycriu"}, .timeout = 600s});
  if (!found.succeeded()) {
    *why = "no python with pycriu: " + found.errors;
    return "";
  }
  std::string python = found.output.substr(0, found.output.find('\n'));
  return python;
}

// The number of checkpoints in `json` whose copy was restored and `passed` (or not).
long copiesThat(const std::string& json, bool passed) {
  std::regex copy(passed ? R"("copy": \{\s*"passed": true,\s*"restored": true)"
                         : R"("copy": \{\s*"passed": false,\s*"reason": "[^"]*",\s*"restored": true)");
  return std::distance(std::sregex_iterator(json.begin(), json.end(), copy), std::sregex_iterator());
}

// The directory kept of the one guest of the results in `json`, or "" where none is.
std::filesystem::path keptIn(const std::filesystem::path& json) {
  const std::string results = readFile(json);
  std::smatch kept;
  if (!std::regex_search(results, kept, std::regex(R"re("kept": "([^"]*)")re"))) return {};
  return kept[1].str();
}

class CriuLeaveRunning : public CriuTest {};

// Each leave-running dump of mapped-counter (whose counter lives in a file of its working
// directory) is restored as a copy that runs beside the guest, is judged to the end of
// the window, and passes; nothing of either copy is left behind.
TEST_F(CriuLeaveRunning, EachDumpsCopyIsJudgedAndPasses) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  auto json = scratch.path / "r.json";
  auto run = driver({"run", "mapped-counter", "--checkpointer", "criu", "--mode", "leave-running", "--cycles",
                     "2", "--json", json.string()},
                    scratch.path);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  const std::string results = readFile(json);
  EXPECT_EQ(copiesThat(results, true), 2) << results;
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{"r.json"}) << "the run left something behind";
}

// A copy that dies fails the guest, whose reason names the copy, though the guest itself
// ran on well.
TEST_F(CriuLeaveRunning, ACopyThatDiesFailsTheGuest) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  auto json = scratch.path / "r.json";
  auto wrapper = copyKillingCriu(scratch.path, criu->path());
  auto run = driver({"run", "tick-slow", "--checkpointer", "criu", "--mode", "leave-running", "--cycles", "1",
                     "--json", json.string()},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_NE(run.output.find("the restored copy: "), std::string::npos);
  const std::string results = readFile(json);
  EXPECT_EQ(copiesThat(results, false), 1) << results;
  // Nothing is left but the failing guest's directory, named in the results.
  auto kept = keptIn(json);
  EXPECT_EQ(leftIn(scratch.path),
            (std::set<std::string>{"copy-killing-criu", "r.json", kept.filename().string()}))
      << "the run left something behind";
}

// A copy restored from damaged images fails the guest, though the guest itself ran on
// well: the copy's ledger is compared with the one read before its checkpoint, its own
// terminal and working directory taken for the original's, and the loss named in the
// ledger's words. Here the child's descriptor on /proc/self/maps comes back as an open
// file description of its own.
TEST_F(CriuLeaveRunning, ACopyRestoredDamagedFailsByItsLedger) {
  SKIP_WITHOUT_CRIU();
  std::string noPython;
  const std::string python = pycriuPython(&noPython);
  if (python.empty()) GTEST_SKIP() << noPython;
  Scratch scratch("criu-modes");
  auto json = scratch.path / "r.json";
  auto wrapper = copyDamagingCriu(scratch.path, criu->path(), python, "maps-scan-own-description");
  auto run = driver({"run", "maps-scan", "--checkpointer", "criu", "--mode", "leave-running", "--cycles", "1",
                     "--json", json.string()},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(run.output,
              testing::ContainsRegex("the restored copy: after restore 1: the (parent|child)'s fd 3 and the "
                                     "(parent|child)'s fd 3 were one open file description, now two"));
  EXPECT_EQ(copiesThat(readFile(json), false), 1) << "the damaged copy did not fail";
  // Nothing is left but the failing guest's directory, which says what the copy lost.
  auto kept = keptIn(json);
  EXPECT_EQ(leftIn(scratch.path),
            (std::set<std::string>{"copy-damaging-criu", "r.json", kept.filename().string()}))
      << "the run left something behind";
  EXPECT_THAT(
      readFile(kept / "ledger-difference-copy-1.txt"),
      testing::ContainsRegex("\n- the (parent|child)'s fd 3 and the (parent|child)'s fd 3 were one open "
                             "file description, now two"));
}

// Without memory tracking the modes that need it stop before any guest runs, saying
// why, with the status of an unavailable checkpointer; so does lazy-pages without
// userfaultfd.
TEST_F(CriuModeCalls, ModesAreUnavailableWithoutTheirKernelFeatures) {
  SKIP_WITHOUT_DRIVER();
  const std::string noTracking =
      "this kernel does not track memory changes (criu check --feature mem_dirty_track: Dirty tracking is "
      "OFF. "
      "Memory snapshot will not work.)";
  const std::map<std::string, std::string> cases = {
      {"pre-dump", noTracking},
      {"snapshot", noTracking},
      {"lazy-pages",
       "no userfaultfd for lazy pages (criu check --feature uffd-noncoop: UFFD is not supported)"},
  };
  for (const auto& [mode, why] : cases) {
    Scratch scratch("criu-modes");
    auto fake = fakeCriu(scratch.path, false);
    auto run = driver({"run", "tick-slow", "--checkpointer", "criu", "--mode", mode}, scratch.path, 60s,
                      {{"SUITE_CRIU", fake.string()}});
    EXPECT_EQ(run.status, ExitStatus::exitedWith(77)) << mode;
    EXPECT_NE(run.errors.find("criu mode " + mode + " is not available: " + why), std::string::npos) << mode;
    EXPECT_TRUE(callsOf(scratch.path / "calls", "dump").empty()) << mode << ": a guest was dumped";
  }
}

// --mode is criu's, --pre-dumps its pre-dump mode's; an unknown mode is no mode.
TEST_F(CriuModeCalls, RefusesModeOptionsThatDoNotApply) {
  SKIP_WITHOUT_DRIVER();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--mode", "snapshot"}, "--mode is for --checkpointer criu (this run's is none)"},
      {{"--checkpointer", "command", "--checkpoint-command", "true", "--restart-command", "true", "--mode",
        "dump"},
       "--mode is for --checkpointer criu (this run's is command)"},
      {{"--checkpointer", "criu", "--pre-dumps", "3"},
       "--pre-dumps is for --mode pre-dump (this run's is dump)"},
      {{"--checkpointer", "criu", "--mode", "sideways"}, "--mode"},
  };
  for (const auto& c : cases) {
    Scratch scratch("criu-modes");
    std::vector<std::string> args = {"run", "tick-slow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = driver(args, scratch.path, 60s);
    EXPECT_EQ(run.status, ExitStatus::exitedWith(2)) << c.says;
    EXPECT_NE(run.errors.find(c.says), std::string::npos);
  }
}

class CriuPlatformWorkaround : public CriuTest {};

// Told to run criu without hardware breakpoints, the driver gives every criu it starts
// CRIU_FAULT=130, with no probe to ask first, and a guest passes through it as on any
// machine.
TEST_F(CriuPlatformWorkaround, ForcedWithoutBreakpointsAGuestPasses) {
  SKIP_WITHOUT_CRIU();
  Scratch scratch("criu-modes");
  const std::string noted = "echo \"$mode ${CRIU_FAULT:-none}\" >> " +
                            shellWord((scratch.path / "faults").string()) + "; exec \"$real\" \"$@\"";
  auto wrapper =
      writeFakeCriu(scratch.path / "noting-criu",
                    {.check = noted, .dump = noted, .restore = noted, .others = noted, .real = criu->path()});
  auto json = scratch.path / "r.json";
  auto run = driver({"run", "tick-slow", "--checkpointer", "criu", "--platform-workaround", "no-breakpoints",
                     "--cycles", "2", "--json", json.string()},
                    scratch.path, 240s, {{"SUITE_CRIU", wrapper.string()}});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_NE(run.output.find("criu: runs without hardware breakpoints (CRIU_FAULT=130), as asked\n"),
            std::string::npos);
  EXPECT_EQ(readFile(scratch.path / "faults"), "dump 130\nrestore 130\ndump 130\nrestore 130\n")
      << "each criu run and what its environment held";
  const std::string report = readFile(json);
  EXPECT_NE(report.find("\"workaround\": \"CRIU_FAULT=130\""), std::string::npos) << report;
  EXPECT_EQ(report.find("\"probe\""), std::string::npos) << "a probe ran\n" << report;
}

// A page server that is stopped is killed and its port is free again.
TEST(CriuService, StoppedPageServerLeavesItsPortFree) {
  std::string why;
  auto criu = usableCriu(&why);
  if (!criu) GTEST_SKIP() << why;
  Scratch scratch("criu-modes");
  auto server = criu->pageServer(scratch.path / "pages", &why);
  ASSERT_TRUE(server) << why;
  int port = server->port();
  auto ended = server->finish(0ms);
  EXPECT_FALSE(ended.succeeded()) << "the page server ended by itself with nothing sent";
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port " << port << " is still bound";
  close(s);
}

}  // namespace
