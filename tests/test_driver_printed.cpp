// What the driver prints of a run: a known failure says so in its verdict line and the
// summary table, and the results page carries the command line that made it, quoted so
// that a shell gives back the same words, and one matrix of guests by mode and state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <regex>
#include <string>
#include <vector>

#include "report.hpp"
#include "spawn.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

driver::GuestResult result(const char* name, bool passed, bool notCheckpointed = false) {
  driver::GuestResult r;
  r.name = name;
  r.verdict = passed            ? driver::VerdictKind::Pass
              : notCheckpointed ? driver::VerdictKind::NotCheckpointed
                                : driver::VerdictKind::Fail;
  r.reason = passed ? "" : "count went from 7 to 3";
  return r;
}

// The verdict each result gets in its line and in the table, with pty-echo and
// ckpt-request listed as known failures.
struct VerdictCase {
  driver::GuestResult result;
  std::string line;   // how the verdict line starts
  std::string table;  // the table's verdict column
};

TEST(DriverReport, KnownFailuresSayKnownInTheLineAndTheTable) {
  const driver::KnownFailures known = {{"pty-echo", "packet mode is lost"}, {"ckpt-request", "it ends"}};
  const VerdictCase cases[] = {
      {result("pty-echo", false), "FAIL (known) pty-echo ", "FAIL (known)"},
      {result("tick-slow", false), "FAIL tick-slow ", "FAIL"},
      {result("tick-fast", true), "PASS tick-fast ", "pass"},
      // Not checkpointed is no failure of a guest listed as failing: nothing known there.
      {result("ckpt-request", false, true), "FAIL ckpt-request ", "NOT CHECKPOINTED"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(driver::verdictLine(c.result, known), StartsWith(c.line)) << c.result.name;
    const std::string table = driver::summaryTable({c.result}, known);
    const std::regex row("\n" + c.result.name + " +" +
                         std::regex_replace(c.table, std::regex("[()]"), "\\$&") + "  ");
    EXPECT_TRUE(std::regex_search(table, row)) << c.result.name << " is not " << c.table << " in:\n" << table;
  }
  // Without expectations a failure is a plain one.
  EXPECT_THAT(driver::verdictLine(result("pty-echo", false)), StartsWith("FAIL pty-echo "));
}

// The table names each result with its state, and with its mode where the results hold
// several (runs of several modes merged): one guest's rows stay apart.
TEST(DriverReport, TableNamesTheModeAndStateOfEachRow) {
  auto in = [](const char* mode, const char* at) {
    auto r = result("pty-echo", true);
    r.mode = mode;
    r.at = at;
    return r;
  };
  std::string oneMode = driver::summaryTable({in("dump", "any"), in("dump", "read")});
  EXPECT_NE(oneMode.find("\npty-echo  "), std::string::npos) << oneMode;
  EXPECT_NE(oneMode.find("\npty-echo at read  "), std::string::npos) << oneMode;
  EXPECT_EQ(oneMode.find(" in dump"), std::string::npos) << "one mode named on every row:\n" << oneMode;
  std::string twoModes =
      driver::summaryTable({in("dump", "any"), in("lazy-pages", "any"), in("dump", "sleep")});
  for (const char* row :
       {"\npty-echo in dump  ", "\npty-echo in lazy-pages  ", "\npty-echo in dump at sleep pass"})
    EXPECT_NE(twoModes.find(row), std::string::npos) << "no row \"" << row + 1 << "\" in:\n" << twoModes;
}

// A guest that dumps failing under a fault left running passed with no cycle: its line says
// how many failed dumps it carried on from; where results of several faults are merged,
// each row is named with its fault.
TEST(DriverReport, SaysWhatAFaultDid) {
  auto r = result("tick-slow", true);
  r.fault = 3;
  r.checkpoints = {{.cycle = 1, .failed = "checkpoint 1 failed under fault 3 (dump pages): no pages"},
                   {.cycle = 2, .failed = "checkpoint 2 failed under fault 3 (dump pages): no pages"}};
  EXPECT_THAT(driver::verdictLine(r), HasSubstr(", 0 cycle(s), 2 failed dump(s) left it running, "));
  auto plain = result("tick-slow", true);
  EXPECT_THAT(driver::verdictLine(plain), Not(HasSubstr("failed dump")));
  const std::string table = driver::summaryTable({plain, r});
  EXPECT_THAT(table, HasSubstr("\ntick-slow with fault 3 pass")) << table;
  EXPECT_THAT(table, HasSubstr("\ntick-slow              pass")) << table;
}

// A result of `name` aimed at `at`.
driver::GuestResult atState(const char* name, const char* at, bool passed) {
  auto r = result(name, passed);
  r.at = at;
  return r;
}

// How many passed, wherever it is said: the table's last line, the page's header and the
// JUnit suite's property. A guest run once per state is counted once as a guest.
struct CountCase {
  const char* name;
  std::vector<driver::GuestResult> results;
  std::string said;
};
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class DriverCount : public testing::TestWithParam<CountCase> {};

TEST_P(DriverCount, CountsRunsAndGuestsApart) {
  const auto& c = GetParam();
  const driver::RunInfo info{
      .checkpointer = "criu", .cycles = 1, .seed = 42, .command = {"guest-driver", "run"}};
  EXPECT_THAT(driver::summaryTable(c.results), testing::EndsWith("\n" + c.said + "\n"));
  EXPECT_THAT(driver::toMarkdown(info, c.results, {}), HasSubstr(": " + c.said + ".\n"));
  EXPECT_THAT(driver::toJunit(info, c.results),
              HasSubstr("<property name=\"passed\" value=\"" + c.said + "\"/>"));
}

INSTANTIATE_TEST_SUITE_P(
    Results, DriverCount,
    testing::Values(CountCase{"EachGuestOnce",
                              {result("tick-slow", true), result("pty-echo", false)},
                              "1 of 2 guests passed"},
                    CountCase{"GuestsAtSeveralStates",
                              {atState("tick-slow", "sleep", true), atState("pty-echo", "sleep", true),
                               atState("pty-echo", "read", false)},
                              "2 of 3 runs passed, of 2 guests"},
                    CountCase{"OneGuestAtEveryState",
                              {atState("atfork-echo", "wait", true), atState("atfork-echo", "sleep", true)},
                              "2 of 2 runs passed, of 1 guest"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page says where the known failures are listed only where an expected-verdicts file
// was given: to the command that wrote it, or to a run it holds.
struct KnownNoteCase {
  const char* name;
  std::vector<std::string> command;
  std::string expectFile;
  std::string said;  // "" for no sentence at all
};
void PrintTo(const KnownNoteCase& c, std::ostream* out) { *out << c.name; }

class DriverKnownNote : public testing::TestWithParam<KnownNoteCase> {};

TEST_P(DriverKnownNote, NamesTheExpectedVerdictsOnlyWhereGiven) {
  const auto& c = GetParam();
  const driver::RunInfo info{.checkpointer = "criu", .cycles = 1, .seed = 42, .command = c.command};
  const std::string page =
      driver::toMarkdown(info, {result("pty-echo", false)}, {}, {.expectFile = c.expectFile});
  if (c.said.empty()) {
    EXPECT_THAT(page, testing::Not(HasSubstr("marked known"))) << "a page of a run without expected verdicts";
  } else {
    EXPECT_THAT(page,
                HasSubstr("\nA failure marked known is listed, with what is lost, in the expected-verdicts "
                          "file the run was given (" +
                          c.said + ").\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DriverKnownNote,
    testing::Values(
        KnownNoteCase{"NoneGiven", {"guest-driver", "run", "--all"}, "", ""},
        KnownNoteCase{"GivenToTheRun",
                      {"guest-driver", "run", "--all", "--expect", "tests/criu-dump.txt"},
                      "",
                      "`tests/criu-dump.txt`"},
        KnownNoteCase{"GivenToTheMerge", {"guest-driver", "run", "--all"}, "known.txt", "`known.txt`"},
        KnownNoteCase{"GivenToBoth", {"guest-driver", "run", "--expect=a.txt"}, "b.txt", "`b.txt`, `a.txt`"}),
    [](const auto& info) { return std::string(info.param.name); });

// JUnit: the suite's time is the run's by the wall clock, each case's its own, whatever
// the cases add up to; results that do not tell the run's time give the suite none.
TEST(DriverJunit, SuiteTimeIsTheRunsWallTime) {
  auto slow = result("tick-slow", true);
  slow.seconds = 7.5;
  auto fast = result("tick-fast", true);
  fast.seconds = 3.25;
  driver::RunInfo info{.checkpointer = "criu", .cycles = 1, .seed = 42};
  info.seconds = 8;
  const std::string xml = driver::toJunit(info, {slow, fast});
  EXPECT_THAT(xml, HasSubstr("<testsuites tests=\"2\" failures=\"0\" time=\"8.000\">"));
  EXPECT_THAT(xml, HasSubstr("tests=\"2\" failures=\"0\" time=\"8.000\">\n    <properties>"));
  EXPECT_THAT(xml, HasSubstr("name=\"tick-slow\" time=\"7.500\""));
  EXPECT_THAT(xml, HasSubstr("name=\"tick-fast\" time=\"3.250\""));
  info.seconds.reset();
  EXPECT_THAT(driver::toJunit(info, {slow, fast}), HasSubstr("<testsuites tests=\"2\" failures=\"0\">"));
}

// What /bin/sh makes of `line` as the arguments of a command: each word, NUL-terminated.
std::string wordsAsTheShellSees(const std::string& line) {
  auto run = suite::spawn({.argv = {"/bin/sh", "-c", "printf '%s\\0' " + line}, .timeout = 10s});
  EXPECT_TRUE(run.succeeded()) << line << ": " << run.status.describe() << " " << run.output;
  return run.output;
}

std::string nulTerminated(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += word + '\0';
  return out;
}

TEST(DriverReport, QuotesEachWordSoTheShellGivesItBack) {
  const std::vector<std::vector<std::string>> cases = {
      {"guest-driver", "run", "--all", "--expect", "tests/expected-verdicts/criu-dump.txt", "-j", "8"},
      {"--checkpoint-command", "kill -STOP {pids} && echo {pids} > {images}/stopped"},
      {"it's", "'", "''", "\\", "$HOME", "`id`", "\"quoted\"", "a\nb", "*", "~", "#", ""},
  };
  for (const auto& words : cases) {
    const std::string line = driver::shellQuoted(words);
    EXPECT_EQ(wordsAsTheShellSees(line), nulTerminated(words)) << line;
  }
  EXPECT_EQ(driver::shellQuoted({"guest-driver", "run", "--cycles", "3", "tick-slow"}),
            "guest-driver run --cycles 3 tick-slow")
      << "plain words need no quotes";
}

// The page's command line: the run's own words, the page's file as FILE, and the seed
// the run drew where it was given none.
struct PageCase {
  std::vector<std::string> command;
  std::string shown;
};

TEST(DriverReport, PageShowsTheRunsCommandLine) {
  const PageCase cases[] = {
      {{"build/release/bin/guest-driver", "run", "--all", "--checkpointer", "criu", "--expect",
        "tests/expected-verdicts/criu-dump.txt", "--results-page", "/tmp/a b/page.md"},
       "`build/release/bin/guest-driver run --all --checkpointer criu --expect "
       "tests/expected-verdicts/criu-dump.txt "
       "--results-page FILE --seed 42`"},
      {{"guest-driver", "run", "tick-slow", "pty-echo", "--results-page=page.md", "--seed", "7"},
       "`guest-driver run tick-slow pty-echo --results-page=FILE --seed 7`"},
      {{"guest-driver", "run", "tick-slow", "--checkpointer", "command", "--restart-command", "echo `date`",
        "--seed=9"},
       "`` guest-driver run tick-slow --checkpointer command --restart-command 'echo `date`' --seed=9 ``"},
  };
  for (const auto& c : cases) {
    const driver::RunInfo info{.checkpointer = "criu", .cycles = 3, .seed = 42, .command = c.command};
    const std::string page = driver::toMarkdown(info, {result("tick-slow", true)}, {});
    EXPECT_THAT(page, HasSubstr(" by " + c.shown + ": 1 of 1 guests passed")) << c.command.back();
  }
}

// A result in `mode` at `at`, with `reason` when it failed.
driver::GuestResult inMode(const char* name, const char* mode, const char* at, bool passed,
                           const char* reason = "") {
  driver::GuestResult r = result(name, passed);
  r.mode = mode;
  r.at = at;
  r.reason = reason;
  return r;
}

// The page of results: its matrix (a row per guest, a column per mode and state, every
// cell that is not a pass with a note of its reason) and each cycle's times and pages.
struct MatrixCase {
  const char* name;
  driver::RunInfo info;
  std::vector<driver::GuestResult> results;
  driver::KnownFailures known;
  std::vector<std::string> shows;  // each found in the page as it is
};
void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name; }

class DriverPage : public testing::TestWithParam<MatrixCase> {};

TEST_P(DriverPage, ShowsOneMatrixOfModesAndStates) {
  const auto& c = GetParam();
  const std::string page = driver::toMarkdown(c.info, c.results, c.known);
  for (const auto& text : c.shows) EXPECT_THAT(page, HasSubstr(text));
}

driver::RunInfo runs(std::vector<driver::ModeRun> modes) {
  driver::RunInfo info{.checkpointer = "criu", .cycles = 2, .seed = 42};
  info.runs = std::move(modes);
  return info;
}

driver::GuestResult withCycles(driver::GuestResult r, std::vector<driver::CheckpointRecord> cycles) {
  r.checkpoints = std::move(cycles);
  return r;
}

// pty-echo's failures are known, in dump from the expected verdicts given, in
// leave-running from its run's own; it did not run at sleep. The pre-dumps' column is
// in the times of the mode that pre-dumped only.
const MatrixCase twoModesAndAState{
    "TwoModesAndAState",
    runs({{"dump", {{{"guest-driver", "run", "--all", "--mode", "dump"}}}, 42, ""},
          {"pre-dump", {{{"guest-driver", "run", "--all", "--mode", "pre-dump"}}}, 42, ""}}),
    {withCycles(inMode("tick-slow", "dump", "any", true),
                {{.cycle = 1, .momentMs = 900, .dumpMs = 41, .restoreMs = 52, .pagesWritten = 300}}),
     inMode("tick-slow", "dump", "sleep", true),
     withCycles(inMode("tick-slow", "pre-dump", "any", false, "count went from 7 to 3"),
                {{.cycle = 1,
                  .momentMs = 900,
                  .dumpMs = 30,
                  .restoreMs = 60,
                  .pagesWritten = 12,
                  .preDumps = {{25, 340}, {20, 25}}},
                 {.cycle = 2, .momentMs = 3000, .dumpMs = 33, .pagesWritten = 9, .preDumps = {{22, {}}}}}),
     inMode("pty-echo", "dump", "any", false, "a NUL byte arrived"),
     [] {
       auto r = inMode("pty-echo", "pre-dump", "any", false, "an echo came twice");
       r.known = "the echo is sent again";
       return r;
     }()},
    {{"pty-echo", "the bytes in flight are lost"}},
    {"# Guests under criu, mode by mode\n",
     "- dump: `guest-driver run --all --mode dump --seed 42`\n"
     "- pre-dump: `guest-driver run --all --mode pre-dump --seed 42`\n",
     "| guest | dump | dump at sleep | pre-dump |\n|---|---|---|---|\n"
     "| tick-slow | pass | pass | fail [1] |\n"
     "| pty-echo | fail (known) [2] | n/a [3] | fail (known) [4] |\n\n"
     "1. tick-slow, pre-dump: count went from 7 to 3\n"
     "2. pty-echo, dump: a NUL byte arrived — lost: the bytes in flight are lost\n"
     "3. not run in that mode or state",
     "4. pty-echo, pre-dump: an echo came twice — lost: the echo is sent again\n",
     "### dump\n\n| guest | cycle | dump (ms) | pages written | restore (ms) |\n|---|---|---|---|---|\n"
     "| tick-slow | 1 | 41 | 300 | 52 |\n",
     "### pre-dump\n\n| guest | cycle | pre-dumps (ms, pages) | dump (ms) | pages written | restore (ms) |\n"
     "|---|---|---|---|---|---|\n"
     "| tick-slow | 1 | 25 ms, 340 pages; 20 ms, 25 pages | 30 | 12 | 60 |\n"
     "| tick-slow | 2 | 22 ms, — pages | 33 | 9 | — |\n"}};

// A mode unavailable here is a column of n/a, every cell with the one reason.
const MatrixCase anUnavailableMode{
    "AnUnavailableMode",
    runs({{"dump", {{{"guest-driver", "run", "--all"}}}, 42, ""},
          {"snapshot",
           {{{"guest-driver", "run", "--all", "--mode", "snapshot"}}},
           0,
           "no memory tracking here"}}),
    {inMode("tick-slow", "dump", "any", true), inMode("tick-fast", "dump", "any", false, "it stopped")},
    {},
    {"- snapshot: `guest-driver run --all --mode snapshot` (no guest ran: no memory tracking here)\n",
     "| guest | dump | snapshot |\n|---|---|---|\n| tick-slow | pass | n/a [1] |\n"
     "| tick-fast | fail [2] | n/a [1] |\n\n1. no memory tracking here\n2. tick-fast, dump: it stopped\n"}};

// One run of a mode that was unavailable: it says why, and no guest ran.
const MatrixCase anUnavailableRun{
    "AnUnavailableRun",
    driver::RunInfo{.checkpointer = "criu",
                    .cycles = 2,
                    .mode = "snapshot",
                    .command = {"guest-driver", "run", "--all", "--mode", "snapshot"},
                    .unavailable = "no memory tracking here"},
    {},
    {},
    {"# Guests under criu (mode snapshot)\n",
     "by `guest-driver run --all --mode snapshot`: no guest ran: no memory tracking here.\n",
     "| guest | snapshot |\n|---|---|\n"}};

// Runs under faults injected into criu, beside the plain run: a column each, named with the
// fault, and what each fault does under the verdicts; a dump that failed as the fault meant
// it to is its checkpoint's failure, with no restore, and a fault that could not be
// injected here is a column of n/a with why.
driver::GuestResult underFault(driver::GuestResult r, std::optional<int> fault) {
  r.fault = fault;
  return r;
}

const MatrixCase faultsBesideThePlainRun{
    "FaultsBesideThePlainRun",
    runs({{"dump", {{{"guest-driver", "run", "--all"}}}, 42, ""},
          {"dump", {{{"guest-driver", "run", "--all", "--fault", "3"}}}, 42, "", "any", 2, 3},
          {"dump",
           {{{"guest-driver", "run", "--all", "--fault", "6"}}},
           0,
           "fault 6 cannot be injected here",
           "any",
           2,
           6}}),
    {inMode("tick-slow", "dump", "any", true),
     underFault(
         withCycles(inMode("tick-slow", "dump", "any", true),
                    {{.cycle = 1,
                      .momentMs = 900,
                      .dumpMs = 80,
                      .failed = "checkpoint 1 failed under fault 3 (dump pages): fault: Dump VMA pages "
                                "failure!"}}),
         3)},
    {},
    {"- dump with fault 3 (dump pages): `guest-driver run --all --fault 3 --seed 42`\n",
     "| guest | dump | dump with fault 3 (dump pages) | dump with fault 6 (post restore) "
     "|\n|---|---|---|---|\n"
     "| tick-slow | pass | pass | n/a [1] |\n\n1. fault 6 cannot be injected here\n",
     "\n## Faults\n\nEach fault criu injected into itself (CRIU_FAULT) in the columns that name it:\n\n"
     "- fault 3 (dump pages): the dump fails as it writes the pages",
     "- fault 6 (post restore): the restore fails once every task is restored",
     "### dump with fault 3 (dump pages)\n\n| guest | cycle | dump (ms) | pages written | restore (ms) |\n"
     "|---|---|---|---|---|\n| tick-slow | 1 | 80, failed: checkpoint 1 failed under fault 3 (dump pages): "
     "fault: "
     "Dump VMA pages failure! | — | none (runs on) |\n"}};

INSTANTIATE_TEST_SUITE_P(Results, DriverPage,
                         testing::Values(twoModesAndAState, anUnavailableMode, anUnavailableRun,
                                         faultsBesideThePlainRun),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
