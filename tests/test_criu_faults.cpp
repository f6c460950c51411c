// guest-driver --fault: criu's own faults injected into the guests' cycles. A fault reaches
// the criu runs it is aimed at and no other (the probe's none); a dump that fails under it
// is criu's failure, recorded with the checkpoint, and the guest it left running passes;
// a restore that fails under it names the fault and leaves nothing behind; a code that
// does not apply, or cannot go with the way around this platform's fault, is refused.
// Stand-ins for criu (fake_criu.hpp) note what each criu run was given and pass the real
// criu through; the driver runs as a guest, so that nothing it starts outlives a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "fake_criu.hpp"
#include "platform_check.hpp"

namespace {

using namespace suite;
using namespace suite::test;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

nlohmann::json jsonOf(const std::filesystem::path& path) {
  return nlohmann::json::parse(readFile(path), nullptr, false);
}

// The driver's environment with `criu` as the criu it uses.
// The criu to inject faults into, unless criu here runs with a fault of its own already:
// the way around this platform's fault is code 130 itself, which no other can join.
std::optional<Criu> criuTakingFaults(std::string& why) {
  auto real = usableCriu(&why);
  if (real && platformCheck().environment.count("CRIU_FAULT")) {
    why = "criu runs with CRIU_FAULT here";
    return std::nullopt;
  }
  return real;
}

std::map<std::string, std::optional<std::string>> withCriu(const std::filesystem::path& criu) {
  return {{"SUITE_CRIU", criu.string()}};
}

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string says;  // in the driver's standard error
  std::map<std::string, std::optional<std::string>> env = {};
};
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class CriuFaultRefused : public DriverTestWithParam<Refusal> {};

// A fault that is no code of criu's, does not apply to Debian's builds, cannot go with
// the way around a platform's fault asked for or with one from the environment, or is
// given for another checkpointer: the command line is refused before anything runs.
TEST_P(CriuFaultRefused, BeforeAnythingRuns) {
  SKIP_WITHOUT_DRIVER();
  const Refusal& r = GetParam();
  Scratch scratch("criu-faults");
  std::vector<std::string> args = {"run", "tick-fast"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  auto run = runDriver(args, scratch.path, {.env = r.env});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(2));
  EXPECT_THAT(run.errors, HasSubstr(r.says));
  EXPECT_THAT(run.output, Not(HasSubstr("tick-fast"))) << "a guest ran";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CriuFaultRefused,
    testing::Values(
        Refusal{"NoCodeOfCrius",
                {"--checkpointer", "criu", "--fault", "9"},
                "expected one of criu's fault codes (see --help), got 9"},
        Refusal{"NotApplyingToDebiansBuilds",
                {"--checkpointer", "criu", "--fault", "138"},
                "--fault 138: fault 138 (plugin forced enable) does not apply here: Debian's criu packages "
                "ship no plugin"},
        Refusal{"BesideRunningWithoutBreakpoints",
                {"--checkpointer", "criu", "--fault", "3", "--platform-workaround", "no-breakpoints"},
                "--fault 3 and --platform-workaround no-breakpoints do not go together: criu takes one fault "
                "code"},
        Refusal{"BesideOneFromTheEnvironment",
                {"--checkpointer", "criu", "--fault", "3"},
                "--fault 3 and CRIU_FAULT=5 from the environment do not go together",
                {{"CRIU_FAULT", "5"}}},
        Refusal{"ForAnotherCheckpointer",
                {"--fault", "3"},
                "--fault is for --checkpointer criu (this run's is none)"}),
    [](const auto& info) { return info.param.name; });

// A stand-in that notes each dump and restore with the fault it was given ("dump 3",
// "probe-restore none") in `notes`, and runs the real criu for everything.
std::filesystem::path notingCriu(const std::filesystem::path& dir, const Criu& real,
                                 const std::filesystem::path& notes) {
  const std::string note =
      "case $dir in */guest-driver-criu-probe-*) step=probe-$mode ;; *) step=$mode ;; esac\n"
      "    echo \"$step ${CRIU_FAULT:-none}\" >> " +
      shellWord(notes.string()) + "\n    exec \"$real\" \"$@\"";
  return writeFakeCriu(dir / "criu", {.check = "exec \"$real\" \"$@\"",
                                      .dump = note,
                                      .restore = note,
                                      .others = "exec \"$real\" \"$@\"",
                                      .real = real.path()});
}

struct Aim {
  int fault;
  std::vector<std::string> notes;  // each criu run of the probe and the guest's cycle
};
void PrintTo(const Aim& a, std::ostream* out) { *out << a.fault; }

class CriuFaultAimed : public DriverTestWithParam<Aim> {};

// A dump's fault goes to the dumps, a restore's to the restores, a switch to another way
// to both; the probe before the run runs without it. (Faults that fire nowhere in these
// builds, so that every cycle completes.)
TEST_P(CriuFaultAimed, ReachesTheStepsItIsFor) {
  SKIP_WITHOUT_DRIVER();
  SKIP_UNLESS_CRIU_USABLE();
  std::string why;
  auto real = criuTakingFaults(why);
  if (!real) GTEST_SKIP() << why;
  const Aim& a = GetParam();
  Scratch scratch("criu-faults");
  Scratch tools;
  auto criu = notingCriu(tools.path, *real, tools.path / "notes");
  auto run = runDriver({"run", "tick-fast", "--checkpointer", "criu", "--fault", std::to_string(a.fault)},
                       scratch.path, {.timeout = platformCheck().criuDeadline(60s), .env = withCriu(criu)});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(linesOf(readFile(tools.path / "notes")), a.notes);
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CriuFaultAimed,
    testing::Values(Aim{136, {"probe-dump none", "probe-restore none", "dump 136", "restore none"}},
                    Aim{7, {"probe-dump none", "probe-restore none", "dump none", "restore 7"}},
                    Aim{129, {"probe-dump none", "probe-restore none", "dump 129", "restore 129"}}),
    [](const auto& info) { return "Fault" + std::to_string(info.param.fault); });

class CriuFaults : public DriverTest {};

// Every dump fails as it writes the pages: each failure is criu's, recorded with its
// checkpoint in every report, no restore follows, and the guests left running pass, a
// child sharing a descriptor with its parent among them.
TEST_F(CriuFaults, ADumpFailingLeavesTheGuestsRunning) {
  SKIP_WITHOUT_DRIVER();
  SKIP_UNLESS_CRIU_USABLE();
  if (platformCheck().environment.count("CRIU_FAULT")) GTEST_SKIP() << "criu runs with CRIU_FAULT here";
  Scratch scratch("criu-faults");
  Scratch reports;
  auto report = [&](const char* name) { return (reports.path / name).string(); };
  auto run = runDriver({"run", "tick-fast", "maps-scan", "--checkpointer", "criu", "--fault", "3", "--cycles",
                        "2", "--json", report("r.json"), "--results-page", report("r.md")},
                       scratch.path, {.timeout = platformCheck().criuDeadline(60s)});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_THAT(run.output, HasSubstr(", 0 cycle(s), 2 failed dump(s) left it running, "));
  auto json = jsonOf(report("r.json"));
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["fault"], 3);
  for (const auto& guest : json["guests"]) {
    const std::string name = guest["name"];
    EXPECT_EQ(guest["verdict"], "pass") << name << ": " << guest["reason"];
    EXPECT_EQ(guest["fault"], 3) << name;
    ASSERT_EQ(guest["checkpoints"].size(), 2u) << name;
    for (const auto& c : guest["checkpoints"]) {
      EXPECT_THAT(
          c.value("failed", ""),
          testing::MatchesRegex("checkpoint [12] failed under fault 3 \\(dump pages\\): .*fault: Dump "
                                "VMA pages failure!"))
          << name;
      EXPECT_FALSE(c.contains("restoreMs")) << name << ": a restore after a failed dump";
    }
  }
  const std::string page = readFile(report("r.md"));
  EXPECT_THAT(page, StartsWith("# Guests under criu (mode dump, fault 3 (dump pages))\n"));
  EXPECT_THAT(page, HasSubstr("| guest | dump with fault 3 (dump pages) |\n"));
  EXPECT_THAT(page, HasSubstr(", failed: checkpoint 1 failed under fault 3 (dump pages): "));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

struct FailedRestore {
  int fault;
  std::string guest;
  std::string reason;  // how the guest's reason starts
};
void PrintTo(const FailedRestore& f, std::ostream* out) { *out << f.fault; }

class CriuFaultFailsTheRestore : public DriverTestWithParam<FailedRestore> {};

// A restore that fails under its fault names the fault, and leaves nothing behind: no
// process of the guest, no mount, nothing in the temporary directory. A stand-in runs
// each restore under a fault itself and notes, once it has ended, the processes running a
// guest's program and the mounts that were not there before it.
TEST_P(CriuFaultFailsTheRestore, NamingTheFaultAndLeavingNothing) {
  SKIP_WITHOUT_DRIVER();
  SKIP_UNLESS_CRIU_USABLE();
  std::string why;
  auto real = criuTakingFaults(why);
  if (!real) GTEST_SKIP() << why;
  const FailedRestore& f = GetParam();
  Scratch scratch("criu-faults");
  Scratch tools;
  const std::string left = shellWord((tools.path / "left").string());
  const std::string restore =
      "[ -n \"${CRIU_FAULT:-}\" ] || exec \"$real\" \"$@\"\n"
      "    mounts() { cut -d' ' -f5 /proc/self/mountinfo | sort; }\n"
      "    before=$(mounts)\n"
      "    \"$real\" \"$@\"; status=$?\n"
      "    for exe in /proc/[0-9]*/exe; do readlink \"$exe\"; done 2>/dev/null | grep -E '/(suite|helpers)/' "
      ">> " +
      left + "\n    comm -13 <(echo \"$before\") <(mounts) >> " + left + "\n    exit $status";
  auto criu = writeFakeCriu(tools.path / "criu", {.check = "exec \"$real\" \"$@\"",
                                                  .dump = "exec \"$real\" \"$@\"",
                                                  .restore = restore,
                                                  .others = "exec \"$real\" \"$@\"",
                                                  .real = real->path()});
  auto run = runDriver({"run", f.guest, "--checkpointer", "criu", "--fault", std::to_string(f.fault),
                        "--json", (tools.path / "r.json").string()},
                       scratch.path, {.timeout = platformCheck().criuDeadline(60s), .env = withCriu(criu)});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  auto json = jsonOf(tools.path / "r.json");
  ASSERT_TRUE(json.is_object());
  EXPECT_THAT(json["guests"][0]["reason"].get<std::string>(), StartsWith(f.reason));
  ASSERT_TRUE(std::filesystem::exists(tools.path / "left")) << "no restore ran under the fault";
  EXPECT_EQ(readFile(tools.path / "left"), "") << "left by the failed restore";
  // Nothing is left but the failing guest's directory, named in the results, whose
  // commands show the restore as criu ran it, under the fault.
  std::filesystem::path kept = json["guests"][0].value("kept", "");
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{kept.filename().string()}) << "left behind";
  EXPECT_THAT(readFile(kept / "commands.txt"),
              HasSubstr("CRIU_FAULT=" + std::to_string(f.fault) + " " + criu.string() + " restore "));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CriuFaultFailsTheRestore,
    testing::Values(
        FailedRestore{2, "maps-scan", "restart 1 failed under fault 2 (restore root task only): "},
        FailedRestore{4, "mapped-counter", "restart 1 failed under fault 4 (restore open link-remap): "},
        FailedRestore{6, "tick-fast", "restart 1 failed under fault 6 (post restore): "}),
    [](const auto& info) { return "Fault" + std::to_string(info.param.fault); });

struct Breakpointless {
  std::string name;
  int fault;
  int status;
  std::string says;  // on standard error where the run is refused, else in its output
};
void PrintTo(const Breakpointless& b, std::ostream* out) { *out << b.name; }

class CriuFaultWithoutBreakpoints : public DriverTestWithParam<Breakpointless> {};

// Where criu's dumps hang waiting for a task to trap unless it runs without hardware
// breakpoints (a stand-in for the real criu on a machine whose breakpoints never fire),
// criu needs code 130 for every run and takes no other beside it: another fault is
// refused as not injectable here, before any guest runs; 130 itself runs.
TEST_P(CriuFaultWithoutBreakpoints, TakesNoOtherFault) {
  SKIP_WITHOUT_DRIVER();
  std::string why;
  auto real = usableCriu(&why);
  if (!real) GTEST_SKIP() << why;
  const Breakpointless& b = GetParam();
  Scratch scratch("criu-faults");
  Scratch tools;
  auto criu = writeFakeCriu(tools.path / "criu", {.check = "exec \"$real\" \"$@\"",
                                                  .dump = dumpHangingAtTrap(true),
                                                  .restore = "exec \"$real\" \"$@\"",
                                                  .others = "exec \"$real\" \"$@\"",
                                                  .real = real->path()});
  auto run = runDriver({"run", "tick-fast", "--checkpointer", "criu", "--fault", std::to_string(b.fault),
                        "--command-timeout", "30", "--json", (tools.path / "r.json").string()},
                       scratch.path, {.timeout = platformCheck().criuDeadline(120s), .env = withCriu(criu)});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(b.status));
  EXPECT_THAT(b.status == 77 ? run.errors : run.output, HasSubstr(b.says));
  auto json = jsonOf(tools.path / "r.json");
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["fault"], b.fault);
  if (b.status == 77) {
    EXPECT_THAT(json.value("unavailable", ""), HasSubstr(b.says));
  }
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CriuFaultWithoutBreakpoints,
    testing::Values(
        Breakpointless{"AnotherIsRefused", 3, 77,
                       "fault 3 (dump pages) cannot be injected here: on this machine criu runs without "
                       "hardware breakpoints (CRIU_FAULT=130), criu takes one fault code"},
        Breakpointless{"NoBreakpointsItselfRuns", 130, 0, "PASS tick-fast"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
