// What the driver prints of a run: a known failure says so in its verdict line and the
// summary table, and the results page carries the command line that made it, quoted so
// that a shell gives back the same words.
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
using testing::StartsWith;

driver::GuestResult result(const char* name, bool passed, bool notCheckpointed = false) {
  driver::GuestResult r;
  r.name = name;
  r.passed = passed;
  r.notCheckpointed = notCheckpointed;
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

}  // namespace
#endif
