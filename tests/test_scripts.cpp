// The main job's scripts as a user runs them from the checkout: scripts/main.sh takes a
// shard of the guests through criu on the built tree (its setup and build skipped with
// SUITE_DRIVER), names the expected verdicts of the mode or state it runs and stops before
// the run where that file is missing, and never turns a criu that SUITE_CRIU names into a
// native run; scripts/provision-criu.sh honours SUITE_CRIU and builds nothing for it. The
// decisions of main.sh are seen through a driver that only notes each run it is given.
// Every script runs as a guest (its own session and PID namespace, killed with all it
// started) and reads no cache but a scratch one, except the real run, which only reads
// the provisioned criu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "criu.hpp"
#include "driver_test.hpp"
#include "guest.hpp"
#include "guest_test.hpp"
#include "platform.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;
using namespace suite::test;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

const fs::path checkout = SUITE_SOURCE_DIR;

// Writes `text` to `path` as a program its owner can run; the path.
fs::path writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A criu that only says which version it is.
fs::path fakeCriu(const fs::path& path, const std::string& version) {
  return writeScript(path, "#!/bin/sh\necho 'Version: " + version + "'\necho 'GitID: fake'\n");
}

// A driver that lists the guests as the built one does and, for a run, only notes its
// arguments (a line in `calls`) and ends: with `criuStatus` for a run under criu, saying
// why when that is not 0, else with 0.
fs::path fakeDriver(const fs::path& dir, int criuStatus) {
  std::ostringstream out;
  out << "#!/bin/sh\n"
      << "if [ \"$1\" = list ]; then exec " << shellWord(DRIVER_BINARY) << " \"$@\"; fi\n"
      << "echo \"$*\" >> " << shellWord((dir / "calls").string()) << "\n"
      << "case \" $* \" in *' --checkpointer criu '*)\n";
  if (criuStatus != 0)
    out << "  echo \"guest-driver: the fake cannot dump and restore with $SUITE_CRIU here\" >&2\n";
  out << "  exit " << criuStatus << " ;;\nesac\nexit 0\n";
  return writeScript(dir / "fake-driver", out.str());
}

// The lines of `file`, none when it does not exist.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How a script ended (no status: not in its time) and what it printed.
struct ScriptRun {
  std::optional<ExitStatus> status;
  std::string output;
  std::string errors;
};

// Runs the checkout's scripts as guests, with a scratch directory of their own as TMPDIR,
// where the fakes live too; a failed test shows each script's transcript.
template <typename Base>
class ScriptTest : public Base {
 protected:
  ScriptRun runScript(const std::string& script, std::vector<std::string> args, Env env,
                      Duration timeout = 30s) {
    env["TMPDIR"] = scratch.path.string();
    // The driver reads /proc for the guests it starts: a /proc of the script's own namespace.
    Guest& guest = this->start((checkout / script).string(),
                               {.args = std::move(args), .env = std::move(env), .ownProc = true});
    ScriptRun run{.status = guest.waitForExit(timeout)};
    guest.readFor(50ms);
    run.output = guest.output();
    run.errors = guest.errors();
    return run;
  }

  // The environment of a run whose criu choice cannot reach the real cache or PATH's criu:
  // a criu 4 first on PATH and an empty cache directory of the scratch's own.
  Env scratchCriuEnv() {
    fs::create_directories(scratch.path / "bin");
    fakeCriu(scratch.path / "bin" / "criu", "4.1.1");
    const char* path = std::getenv("PATH");
    return {{"PATH", (scratch.path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"SUITE_CACHE_DIR", (scratch.path / "cache").string()},
            {"SUITE_CRIU", std::nullopt}};
  }

  // A case's text with each {dir} standing for the scratch directory.
  std::string expand(std::string text) const {
    const std::string dir = scratch.path.string();
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
      text.replace(at, 5, dir);
    return text;
  }

  Scratch scratch{"scripts-test"};
};

// What a case may name as its criu, in the scratch directory: a criu of each version, and
// a file that is no program.
void writeNamedCriu(const fs::path& dir) {
  fakeCriu(dir / "criu-3", "3.17");
  fakeCriu(dir / "criu-4", "4.1.1");
  std::ofstream(dir / "criu-text") << "Version: 4.1.1\n";
}

// The expected verdicts main.sh hands the driver for the mode or state among its
// arguments, and what it leaves to the user's own --expect, --cycles and --checkpointer.
struct VerdictsCase {
  std::string name;
  std::vector<std::string> args;
  std::string run;  // the one run main.sh starts, as the driver's arguments
};
void PrintTo(const VerdictsCase& c, std::ostream* out) { *out << c.name; }

class MainJobVerdicts : public ScriptTest<GuestTestWithParam<VerdictsCase>> {};

TEST_P(MainJobVerdicts, HandsTheDriverTheVerdictsOfItsModeOrState) {
  SKIP_WITHOUT_DRIVER();
  const auto& c = GetParam();
  Env env = scratchCriuEnv();
  env["SUITE_DRIVER"] = fakeDriver(scratch.path, 0).string();
  auto run = runScript("scripts/main.sh", c.args, env);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(linesOf(scratch.path / "calls"), std::vector<std::string>{c.run});
}

const std::string criuRun = "run --all --checkpointer criu ";

INSTANTIATE_TEST_SUITE_P(
    Modes, MainJobVerdicts,
    testing::Values(
        VerdictsCase{"Default", {}, criuRun + "--cycles 3 --expect tests/expected-verdicts/criu-dump.txt"},
        VerdictsCase{
            "Mode",
            {"--mode", "page-server", "-j", "4"},
            criuRun +
                "--cycles 3 --expect tests/expected-verdicts/criu-page-server.txt --mode page-server -j 4"},
        VerdictsCase{
            "ModeJoined",
            {"--mode=lazy-pages"},
            criuRun + "--cycles 3 --expect tests/expected-verdicts/criu-lazy-pages.txt --mode=lazy-pages"},
        VerdictsCase{
            "ModeDumpAtState",
            {"--mode", "dump", "--at", "wait"},
            criuRun + "--cycles 1 --expect tests/expected-verdicts/criu-at-wait.txt --mode dump --at wait"},
        VerdictsCase{"AtState",
                     {"--at", "read"},
                     criuRun + "--cycles 1 --expect tests/expected-verdicts/criu-at-read.txt --at read"},
        VerdictsCase{"AtEveryState",
                     {"--at=all"},
                     criuRun + "--cycles 1 --expect tests/expected-verdicts/criu-at-{state}.txt --at=all"},
        VerdictsCase{"AtAnyMoment",
                     {"--at", "any"},
                     criuRun + "--cycles 3 --expect tests/expected-verdicts/criu-dump.txt --at any"},
        VerdictsCase{"OwnExpect",
                     {"--expect", "mine.txt", "--mode", "no-such-mode"},
                     criuRun + "--cycles 3 --expect mine.txt --mode no-such-mode"},
        VerdictsCase{"OwnCycles",
                     {"--cycles", "5", "--at", "sleep"},
                     criuRun + "--expect tests/expected-verdicts/criu-at-sleep.txt --cycles 5 --at sleep"},
        VerdictsCase{"OwnCheckpointer", {"--checkpointer", "none"}, "run --all --checkpointer none"}),
    [](const auto& info) { return info.param.name; });

// A file of expected verdicts that main.sh would name and that is not there stops it
// before anything runs, named.
struct MissingCase {
  std::string name;
  std::vector<std::string> args;
  std::string file;
};
void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class MainJobMissingVerdicts : public ScriptTest<GuestTestWithParam<MissingCase>> {};

TEST_P(MainJobMissingVerdicts, NamesTheFileAndRunsNothing) {
  SKIP_WITHOUT_DRIVER();
  const auto& c = GetParam();
  Env env = scratchCriuEnv();
  env["SUITE_DRIVER"] = fakeDriver(scratch.path, 0).string();
  auto run = runScript("scripts/main.sh", c.args, env);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(2));
  EXPECT_NE(run.errors.find("main.sh: no expected verdicts for this run: tests/expected-verdicts/" + c.file +
                            " does not exist"),
            std::string::npos);
  EXPECT_EQ(linesOf(scratch.path / "calls"), std::vector<std::string>{}) << "a run was started";
}

INSTANTIATE_TEST_SUITE_P(
    Files, MainJobMissingVerdicts,
    testing::Values(MissingCase{"Mode", {"--mode", "no-such-mode"}, "criu-no-such-mode.txt"},
                    MissingCase{"ModeAtState",
                                {"--mode", "leave-running", "--at", "sleep"},
                                "criu-leave-running-at-sleep.txt"},
                    // The first state a guest reaches, in order of their names.
                    MissingCase{"ModeAtEveryState",
                                {"--mode", "page-server", "--at", "all"},
                                "criu-page-server-at-fork-handler.txt"}),
    [](const auto& info) { return info.param.name; });

// Which criu main.sh judges: the one SUITE_CRIU names or none, never a native run in its
// place; the native run only where no criu was named and the one provisioned cannot be
// used, and only for the plain job, which has a native counterpart.
struct CriuCase {
  std::string name;
  std::optional<std::string> named;  // SUITE_CRIU ({dir}: the scratch directory); else PATH's
  int criuStatus;                    // the driver's status for the run under criu
  std::vector<std::string> args;
  int status;          // main.sh's
  std::string errors;  // part of what it says on standard error
  std::vector<std::string> runs;
  std::string output = "";  // part of what it says on standard output
};
void PrintTo(const CriuCase& c, std::ostream* out) { *out << c.name; }

class MainJobCriu : public ScriptTest<GuestTestWithParam<CriuCase>> {};

TEST_P(MainJobCriu, JudgesTheNamedCriuOrNoneAndRunsNativelyOnlyWhereNoneWasNamed) {
  SKIP_WITHOUT_DRIVER();
  const auto& c = GetParam();
  Env env = scratchCriuEnv();
  writeNamedCriu(scratch.path);
  if (c.named) env["SUITE_CRIU"] = expand(*c.named);
  env["SUITE_DRIVER"] = fakeDriver(scratch.path, c.criuStatus).string();
  auto run = runScript("scripts/main.sh", c.args, env, 20s);
  ASSERT_TRUE(run.status) << "main.sh did not end within 20 s";
  EXPECT_EQ(*run.status, ExitStatus::exitedWith(c.status));
  EXPECT_NE(run.errors.find(expand(c.errors)), std::string::npos)
      << "standard error lacks: " << expand(c.errors);
  EXPECT_NE(run.output.find(expand(c.output)), std::string::npos)
      << "standard output lacks: " << expand(c.output);
  EXPECT_EQ(linesOf(scratch.path / "calls"), c.runs);
  EXPECT_FALSE(fs::exists(scratch.path / "cache")) << "the provisioning built something";
}

const std::string dumpRun = criuRun + "--cycles 3 --expect tests/expected-verdicts/criu-dump.txt";
const std::string refusedByDriver = "guest-driver: the fake cannot dump and restore with ";

INSTANTIATE_TEST_SUITE_P(
    Choices, MainJobCriu,
    testing::Values(
        CriuCase{
            "NamedNotCriu",
            "/bin/true",
            0,
            {"--expect", "tests/expected-verdicts/none.txt"},
            77,
            "main.sh: SUITE_CRIU=/bin/true is the criu to judge, and scripts/provision-criu.sh refuses it",
            {}},
        CriuCase{
            "NamedMissing",
            "/nonexistent/criu",
            0,
            {},
            77,
            "provision-criu: SUITE_CRIU=/nonexistent/criu cannot be used: no program of that name can be run",
            {}},
        CriuCase{"NamedTooOld", "{dir}/criu-3", 0, {}, 77, "it is criu 3.17, not 4 or later", {}},
        CriuCase{"NamedRefusedByTheDriver",
                 "{dir}/criu-4",
                 77,
                 {},
                 77,
                 refusedByDriver +
                     "{dir}/criu-4 here\nmain.sh: SUITE_CRIU={dir}/criu-4 is the criu to judge, and "
                     "the driver cannot run this with {dir}/criu-4 here",
                 {dumpRun}},
        CriuCase{"NamedFailing", "{dir}/criu-4", 1, {}, 1, refusedByDriver, {dumpRun}},
        CriuCase{
            "ProvisionedRefusedByTheDriver",
            std::nullopt,
            77,
            {},
            0,
            refusedByDriver + "{dir}/bin/criu here",
            {dumpRun, "run --all --checkpointer none --expect tests/expected-verdicts/none.txt"},
            "main.sh: no checkpointer to judge: the driver cannot run this with {dir}/bin/criu here (as it "
            "says above). Running every guest natively instead (--checkpointer none): nothing is "
            "checkpointed.\n"},
        CriuCase{"ProvisionedRefusedForAMode",
                 std::nullopt,
                 77,
                 {"--mode", "leave-running"},
                 77,
                 "a run of criu's --mode or --at has no native counterpart, so nothing runs",
                 {criuRun +
                  "--cycles 3 --expect tests/expected-verdicts/criu-leave-running.txt --mode leave-running"}},
        CriuCase{"OwnCheckpointer",
                 "/bin/true",
                 0,
                 {"--checkpointer", "none"},
                 0,
                 "",
                 {"run --all --checkpointer none"}}),
    [](const auto& info) { return info.param.name; });

// provision-criu.sh prints the criu SUITE_CRIU names when it is criu 4 or later, else says
// why and fails, and looks for no other (a criu 4 is first on PATH in every case) and
// builds nothing; with none named, the criu 4 on PATH.
struct ProvisionCase {
  std::string name;
  std::optional<std::string> named;  // SUITE_CRIU ({dir}: the scratch directory)
  int status;
  std::string output;  // {dir} as above
  std::string errors;
};
void PrintTo(const ProvisionCase& c, std::ostream* out) { *out << c.name; }

class ProvisionCriu : public ScriptTest<GuestTestWithParam<ProvisionCase>> {};

TEST_P(ProvisionCriu, HonoursTheNamedCriuAndBuildsNothing) {
  const auto& c = GetParam();
  Env env = scratchCriuEnv();
  writeNamedCriu(scratch.path);
  if (c.named) env["SUITE_CRIU"] = expand(*c.named);
  auto run = runScript("scripts/provision-criu.sh", {}, env, 20s);
  ASSERT_TRUE(run.status) << "provision-criu.sh did not end within 20 s";
  EXPECT_EQ(*run.status, ExitStatus::exitedWith(c.status));
  EXPECT_EQ(run.output, expand(c.output));
  EXPECT_EQ(run.errors, expand(c.errors));
  EXPECT_FALSE(fs::exists(scratch.path / "cache")) << "it built something";
}

const std::string refused = "provision-criu: SUITE_CRIU=";
const std::string noOther = "; no other criu is looked for\n";

INSTANTIATE_TEST_SUITE_P(
    Choices, ProvisionCriu,
    testing::Values(
        ProvisionCase{"NamedNotCriu", "/bin/true", 1, "",
                      refused +
                          "/bin/true cannot be used: '/bin/true --version' printed no criu version "
                          "(within 10 seconds)" +
                          noOther},
        ProvisionCase{
            "NamedMissing", "/nonexistent/criu", 1, "",
            refused + "/nonexistent/criu cannot be used: no program of that name can be run" + noOther},
        ProvisionCase{
            "NamedNotAProgram", "{dir}/criu-text", 1, "",
            refused + "{dir}/criu-text cannot be used: no program of that name can be run" + noOther},
        ProvisionCase{"NamedTooOld", "{dir}/criu-3", 1, "",
                      refused + "{dir}/criu-3 cannot be used: it is criu 3.17, not 4 or later" + noOther},
        ProvisionCase{"Named", "{dir}/criu-4", 0, "{dir}/criu-4\n", ""},
        ProvisionCase{"NoneNamed", std::nullopt, 0, "{dir}/bin/criu\n", ""}),
    [](const auto& info) { return info.param.name; });

// provision-criu.sh --release NAME prints the criu of that Debian release, whatever
// SUITE_CRIU and PATH hold: the release's own (CACHE/criu-NAME), or the default root's
// (CACHE/criu) where that root is of the release; the plain call keeps to the default
// one. Every case has what it asks for cached already, so nothing is built.
struct ReleaseCase {
  std::string name;
  std::vector<std::string> args;
  std::string defaultRelease;  // the default root's VERSION_CODENAME
  int status;
  std::string output;  // {cache}: the scratch cache directory
  std::string errors;
};
void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class ProvisionRelease : public ScriptTest<GuestTestWithParam<ReleaseCase>> {};

TEST_P(ProvisionRelease, PrintsThatReleasesCriuAndBuildsNothing) {
  const auto& c = GetParam();
  Env env = scratchCriuEnv();
  writeNamedCriu(scratch.path);
  env["SUITE_CRIU"] = (scratch.path / "criu-4").string();
  const fs::path cache = scratch.path / "cache";
  fs::create_directories(cache / "criu-root" / "usr" / "sbin");
  fs::create_directories(cache / "criu-root" / "usr" / "lib");
  fakeCriu(cache / "criu-root" / "usr" / "sbin" / "criu", "4.1.1");
  std::ofstream(cache / "criu-root" / "usr" / "lib" / "os-release")
      << "NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=" << c.defaultRelease << "\n";
  fakeCriu(cache / "criu", "4.1.1");
  fakeCriu(cache / "criu-forky", "4.2.1");
  writeScript(cache / "pycriu-python-forky", "#!/bin/sh\nexit 0\n");
  auto run = runScript("scripts/provision-criu.sh", c.args, env, 20s);
  ASSERT_TRUE(run.status) << "provision-criu.sh did not end within 20 s";
  auto expanded = [&](std::string text) {
    for (auto at = text.find("{cache}"); at != std::string::npos; at = text.find("{cache}"))
      text.replace(at, 7, cache.string());
    return text;
  };
  EXPECT_EQ(*run.status, ExitStatus::exitedWith(c.status));
  EXPECT_EQ(run.output, expanded(c.output));
  EXPECT_EQ(run.errors, expanded(c.errors));
  EXPECT_EQ(leftIn(cache), (std::set<std::string>{"criu", "criu-forky", "criu-root", "pycriu-python-forky"}))
      << "it built something";
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ProvisionRelease,
    testing::Values(
        ReleaseCase{"OwnRoot", {"--release", "forky"}, "trixie", 0, "{cache}/criu-forky\n", ""},
        ReleaseCase{"DefaultRootOfThatRelease", {"--release=trixie"}, "trixie", 0, "{cache}/criu\n", ""},
        ReleaseCase{
            "DefaultRootOfAnother", {"--release", "forky"}, "forky-not", 0, "{cache}/criu-forky\n", ""},
        ReleaseCase{"PycriuOfTheRelease",
                    {"--pycriu", "--release", "forky"},
                    "trixie",
                    0,
                    "{cache}/pycriu-python-forky\n",
                    ""},
        ReleaseCase{"NotAReleaseName",
                    {"--release", "../forky"},
                    "trixie",
                    2,
                    "",
                    "provision-criu: --release ../forky is no Debian release name (trixie, forky...)\n"
                    "usage: provision-criu.sh [--release NAME] [--pycriu]\n"},
        ReleaseCase{"NoReleaseName",
                    {"--release"},
                    "trixie",
                    2,
                    "",
                    "usage: provision-criu.sh [--release NAME] [--pycriu]\n"}),
    [](const auto& info) { return info.param.name; });

// The plain call prints the default root's criu, beside which another release's is cached.
class ProvisionDefault : public ScriptTest<GuestTest> {};

TEST_F(ProvisionDefault, KeepsToTheDefaultRootBesideAnotherRelease) {
  Env env = scratchCriuEnv();
  fakeCriu(scratch.path / "bin" / "criu", "3.17");  // on PATH, and too old
  fs::create_directories(scratch.path / "cache");
  fakeCriu(scratch.path / "cache" / "criu", "4.1.1");
  fakeCriu(scratch.path / "cache" / "criu-forky", "4.2.1");
  auto run = runScript("scripts/provision-criu.sh", {}, env, 20s);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(run.output, (scratch.path / "cache" / "criu").string() + "\n");
}

// A release's root as the fake debootstrap below builds it: a loader that runs what it is
// given, the criu `criuBody` (shell text), and an os-release naming the release.
std::string fakeDebootstrap(const fs::path& calls, const std::string& criuBody) {
  return "#!/bin/sh\n"
         "echo \"$*\" >> " +
         shellWord(calls.string()) +
         "\n"
         "release=$3 root=$4\n"
         "mkdir -p \"$root/lib64\" \"$root/usr/sbin\" \"$root/usr/lib\"\n"
         "printf '#!/bin/sh\\nshift 2\\nexec \"$@\"\\n' > \"$root/lib64/ld-linux-x86-64.so.2\"\n"
         "printf '%s\\n' '#!/bin/sh' " +
         shellWord(criuBody) +
         " > \"$root/usr/sbin/criu\"\n"
         "printf 'NAME=\"Debian GNU/Linux\"\\nVERSION_CODENAME=%s\\n' \"$release\" > "
         "\"$root/usr/lib/os-release\"\n"
         "chmod +x \"$root/lib64/ld-linux-x86-64.so.2\" \"$root/usr/sbin/criu\"\n";
}

// A release is built once into a root of its own, with sid's script where debootstrap has
// none for it, and its wrapper runs the root's criu through the root's loader; the release
// a wrapper's criu is of is read from that root.
class ProvisionBuild : public ScriptTest<GuestTest> {
 protected:
  // Provisions `release` with a fake debootstrap whose root's criu is `criuBody`; the
  // wrapper's path, or nullopt (the test skipped or failed).
  std::optional<fs::path> provision(const std::string& release, const std::string& criuBody) {
    Env env = scratchCriuEnv();
    writeScript(scratch.path / "bin" / "debootstrap", fakeDebootstrap(calls, criuBody));
    auto run = runScript("scripts/provision-criu.sh", {"--release", release}, env, 20s);
    if (run.errors.find("no Debian mirror found") != std::string::npos) {
      skipped = "apt has no Debian mirror here";
      return std::nullopt;
    }
    EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
    const fs::path wrapper = scratch.path / "cache" / ("criu-" + release);
    EXPECT_EQ(run.output, wrapper.string() + "\n");
    if (run.output != wrapper.string() + "\n") return std::nullopt;
    return wrapper;
  }
  fs::path calls = scratch.path / "debootstrap-calls";
  std::string skipped;
};

TEST_F(ProvisionBuild, BuildsTheReleaseInARootOfItsOwn) {
  auto wrapper = provision("forky", "echo 'Version: 4.2.1'");
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(wrapper);
  const fs::path root = scratch.path / "cache" / "criu-root-forky";
  auto lines = linesOf(calls);
  ASSERT_EQ(lines.size(), 1u) << "debootstrap ran other than once";
  EXPECT_THAT(lines[0],
              testing::StartsWith("--variant=minbase --include=criu,python3-pycriu,python3-pyelftools "
                                  "forky " +
                                  root.string() + ".partial "));
  const bool ownScript = fs::exists("/usr/share/debootstrap/scripts/forky");
  EXPECT_EQ(lines[0].ends_with(" /usr/share/debootstrap/scripts/sid"), !ownScript) << lines[0];
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(scratch.path / "cache" / "criu-root")) << "the default root was built";
  auto origin = criuOrigin(wrapper->string());
  EXPECT_EQ(origin.path, wrapper->string());
  EXPECT_EQ(origin.release, "Debian GNU/Linux forky");
}

// Every report of a run records the criu it ran: its path and the release it is of. The
// fake root's criu is this machine's.
TEST_F(ProvisionBuild, EveryReportRecordsTheReleasesCriu) {
  SKIP_WITHOUT_DRIVER();
  std::string why;
  auto real = Criu::find(&why);
  if (!real) GTEST_SKIP() << why;
  auto wrapper = provision("forky", "exec " + shellWord(real->path()) + " \"$@\"");
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(wrapper);
  auto report = [&](const char* name) { return (scratch.path / name).string(); };
  auto run = runDriver({"run", "tick-slow", "--checkpointer", "criu", "--cycles", "1", "--json",
                        report("r.json"), "--junit", report("r.xml"), "--results-page", report("r.md")},
                       scratch.path, {.timeout = 120s, .env = {{"SUITE_CRIU", wrapper->string()}}});
  if (run.status == ExitStatus::exitedWith(77)) GTEST_SKIP() << "criu cannot be used here: " << run.errors;
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0)) << run.transcript;
  const std::string line = " of Debian GNU/Linux forky at " + wrapper->string() + ",";
  EXPECT_THAT(run.output, testing::HasSubstr(line));
  auto doc = nlohmann::json::parse(readFile(report("r.json")), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.transcript;
  EXPECT_EQ(doc["platform"]["criuPath"], wrapper->string()) << doc["platform"].dump();
  EXPECT_EQ(doc["platform"]["criuRelease"], "Debian GNU/Linux forky") << doc["platform"].dump();
  EXPECT_THAT(
      readFile(report("r.xml")),
      testing::HasSubstr("<property name=\"platform.criuRelease\" value=\"Debian GNU/Linux forky\"/>"));
  EXPECT_THAT(readFile(report("r.md")), testing::HasSubstr(line));
}

// Where a criu is of: a program at ROOT/usr/sbin/criu, reached through a link, is ROOT's;
// a script that runs no root's criu says nothing; a bare name is the one found on PATH.
TEST(CriuOrigin, IsTheRootItIsInstalledIn) {
  Scratch scratch("scripts-test");
  const fs::path root = scratch.path / "root";
  fs::create_directories(root / "usr" / "sbin");
  fs::create_directories(root / "etc");
  std::ofstream(root / "usr" / "sbin" / "criu") << "\x7f"
                                                   "ELF not really\n";
  std::ofstream(root / "etc" / "os-release") << "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n";
  fs::create_symlink(root / "usr" / "sbin" / "criu", scratch.path / "criu-link");
  auto linked = criuOrigin((scratch.path / "criu-link").string());
  EXPECT_EQ(linked.release, "Debian GNU/Linux 13 (trixie)");
  auto script = writeScript(scratch.path / "criu-script", "#!/bin/sh\nexec /opt/criu/bin/criu \"$@\"\n");
  EXPECT_EQ(criuOrigin(script.string()).release, "");
  auto found = criuOrigin("sh");
  EXPECT_TRUE(found.path.starts_with("/") && found.path.ends_with("/sh")) << found.path;
}

// The README's main job on the built tree, for one shard of the guests: through criu,
// judged against criu-dump.txt, every verdict the expected one, nothing left behind.
class MainJob : public ScriptTest<GuestTest> {};

TEST_F(MainJob, RunsAShardOfTheGuestsThroughCriuOnTheBuiltTree) {
  SKIP_WITHOUT_DRIVER();
  std::string why;
  if (!Criu::find(&why)) GTEST_SKIP() << why;
  auto run =
      runScript("scripts/main.sh", {"--shard", "2/12", "-j", "2"}, {{"SUITE_DRIVER", DRIVER_BINARY}}, 180s);
  if (run.status == ExitStatus::exitedWith(77) ||
      run.output.find("main.sh: no checkpointer to judge") != std::string::npos)
    GTEST_SKIP() << "the driver cannot use the criu here: " << run.errors;
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_NE(run.output.find("every verdict is the expected one (tests/expected-verdicts/criu-dump.txt)"),
            std::string::npos);
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{}) << "the run left something behind";
}

}  // namespace
