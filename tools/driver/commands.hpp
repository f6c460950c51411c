// The commands of guest-driver, each with the options its command line gives it (see
// command_line.cpp, which builds the command line and hands each command its own).
//
//  list   every guest, with the state it sets up (list_command.cpp)
//  run    runs guests under a checkpointer and judges them (run_command.cpp and run_*.cpp)
//  merge  the --json results of runs put back into one report per format (merge_command.cpp)
//  check  this machine's facts, and whether criu can be used here (check_command.cpp)
//
// Each returns the driver's exit status: 0 when all is well, 1 when a guest failed (or a
// verdict was not the expected one), 2 for a bad command line, 77 when the checkpointer
// cannot be used here, 128 + the signal when a signal ended it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters.hpp"
#include "files.hpp"
#include "report.hpp"
#include "runner.hpp"

namespace driver {

// The files a run or a merge writes its reports to; each one empty: not written.
struct ReportFiles {
  std::string json;
  std::string junit;
  std::string resultsPage;
};

struct RunOptions {
  std::vector<std::string> command;  // the driver's command line, argv[0] first
  // run's command line once parsed, which tells the options given from those left as
  // they were.
  const CLI::App* line = nullptr;
  std::vector<std::string> names;  // the guests named
  bool all = false;
  // A results file (run --json) whose guests that did not pass are run again, each in
  // the mode and state it failed in.
  std::string rerunFailures;
  std::vector<std::string> exclude;  // the guests left out of those selected
  // The registry of adapters, their own options bound in them, and the one chosen.
  std::vector<std::unique_ptr<AdapterKind>> adapters;
  std::string checkpointer;
  double commandTimeout = 120;                // seconds
  RunConfig config;                           // cycles, jobs and keep as given
  const CLI::Option* cyclesOption = nullptr;  // --cycles, to tell whether it was given
  std::optional<std::uint64_t> seed;
  ReportFiles reports;
  std::string expect;  // the expected verdicts; with --at, {state} stands for each state's
  double soakMinutes = 0;
  double restoreGrace = 15;  // seconds
  bool verbose = false;
  // Only what did not pass, the unexpected verdicts and the summary line are printed.
  bool quiet = false;
  std::string shard;  // K/N, or empty
  std::string at = "any";
  // The selection runs this many times, each repetition with its own seed drawn from
  // the run's (repeat.hpp); the reports tell each guest's failures as a rate.
  int repeat = 1;
  // Keep no directory, not even a failing guest's (which is kept by default).
  bool noKeep = false;
};

struct MergeOptions {
  std::vector<std::string> command;  // the driver's command line, argv[0] first
  std::vector<std::string> inputs;
  ReportFiles reports;
  std::string expect;
};

// compare OLD NEW: two results files, verdict by verdict (compare.hpp).
struct CompareOptions {
  std::string old;
  std::string now;
  std::string markdown;
};

struct CheckOptions {
  std::string json;
  std::string workaround = "auto";
  double commandTimeout = 120;  // seconds
};

// The check of --shard's K/N, and the jobs a run has by default (-j).
CLI::Validator shardCheck();
int defaultJobs();

int listCommand(bool json);
int runCommand(RunOptions& options);
int mergeCommand(const MergeOptions& options);
int checkCommand(const CheckOptions& options);

// The report files of a run or a merge checked now, before anything runs: why one cannot
// be written at `path`, or "" when it can. A file that does not exist yet is created and
// removed again, so that nothing is left behind when the run is then refused; one that
// exists is opened for writing and left as it is.
std::string whyNotWritable(const std::string& path);
// Whether `a` and `b` name the same regular file.
bool sameFile(const std::string& a, const std::string& b);
// Writes `text` to `path`, saying why when it cannot.
bool writeFile(const std::string& path, const std::string& text);

// The last step of a run and of a merge: the summary table (`quiet`: only its last line,
// the one that counts what passed), the report files (the results page marking `known` as
// known failures), and with expected verdicts (`expectFile` not empty) the verdicts that
// were not the expected ones. The exit status: 128 + the signal where a signal ended the
// run; else 0 when every verdict is the expected one (without expected verdicts: every
// guest passed) and every report was written, else 1.
int concludeRun(const RunInfo& info, const std::vector<GuestResult>& results, const ReportFiles& reports,
                const KnownFailures& known, const std::string& expectFile,
                const std::vector<std::string>& unexpected, bool quiet = false);

}  // namespace driver
