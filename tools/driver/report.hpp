// What the driver prints and writes: a verdict line per guest, the summary table, JSON
// and JUnit XML.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chart.hpp"
#include "runner.hpp"

namespace driver {

// One command line that made (part of) a run: its words, argv[0] first, and the shard of
// the selected guests it ran ("K/N", as --shard gave it; empty: all of them).
struct RunCommandLine {
  std::vector<std::string> words;
  std::string shard;
  bool operator==(const RunCommandLine&) const = default;
};

// One run in one mode, of those a merged report puts together: the command line that made
// it (each shard's own, in the order of K, where it ran in shards), its seed, and, for a
// mode that could not run here, why (the driver said so and exited 77, running no guest).
struct ModeRun {
  std::string mode;
  std::vector<RunCommandLine> commands;
  std::uint64_t seed = 0;
  std::string unavailable;
  CheckpointAim at;  // where its checkpoints were aimed (--at): any moment, every state or one
  int cycles = 0;
  std::optional<int> fault;  // the fault injected into the checkpointer (criu's --fault)

  // The N of a run in N shards (0: it was not split), and the K of each shard it lacks.
  int shardCount() const;
  std::vector<int> missingShards() const;
};
// "shards 1 and 3 of 3 are missing", or "" where none is.
std::string missingShardsText(const ModeRun& run);

// The machine a run ran on, as its reports carry it, so that runs on other machines can
// be told apart.
struct PlatformInfo {
  std::string kernel;  // uname's release and version
  long processorsOnline = 0;
  long processorsUsable = 0;  // by the driver (its CPU affinity)
  bool hypervisor = false;
  std::string criu;                   // criu's version, where the run used criu
  std::string criuPath;               // the criu it ran, where it used criu
  std::string criuRelease;            // the Debian release that criu is of, where known (suite::criuOrigin)
  std::string breakpoints;            // whether hardware breakpoints fire ("fire"), where it was tried
  std::string workaround;             // the way around a fault of the platform taken; empty: none
  std::optional<double> probeDumpMs;  // the checkpointer's probe before the run, where one ran
  std::optional<double> probeRestoreMs;

  bool known() const { return !kernel.empty(); }
  // The same machine, set up the same way: every fact but the probe's times, which vary
  // from run to run; the checkpointer's only where both tell them.
  bool sameAs(const PlatformInfo& other) const;
};

// The platform in one line: "kernel 6.1.0-18-amd64 (#1 SMP ...), 8 of 8 processors
// usable, under a hypervisor, criu 4.1.1 of Debian GNU/Linux trixie at /usr/sbin/criu,
// hardware breakpoints fire, probe dump 95 ms and restore 80 ms", and its workaround
// where `withWorkaround` (", workaround ...").
std::string platformLine(const PlatformInfo& platform, bool withWorkaround = true);

struct RunInfo {
  std::string checkpointer;
  int cycles = 0;
  std::uint64_t seed = 0;
  std::string checkpointerVersion;  // empty where the checkpointer tells none
  std::string mode;                 // how it checkpoints (criu's --mode); empty where it has none
  CheckpointAim at;                 // where its checkpoints were aimed (--at): any moment, every state or one
  std::optional<int> fault;         // the fault injected into the checkpointer (criu's --fault)
  std::string driverVersion;
  std::string date;                  // when the run began, ISO 8601 in UTC
  std::optional<double> seconds;     // how long the run took, by the wall clock, where known
  std::vector<std::string> command;  // the driver's command line, argv[0] first
  std::string shard;                 // the shard it ran ("K/N"), where it ran one
  // Why the checkpointer (in this mode) cannot be used here; the run then ran no guest.
  std::string unavailable;
  PlatformInfo platform;
  // Merged results: each input (by its file) whose platform was not `platform`.
  std::vector<std::pair<std::string, PlatformInfo>> otherPlatforms;
  // Merged results: each run merged (of one mode, aimed at one state, in one or more
  // shards), in the order of the adapters' modes (modeRank, adapters.hpp); `mode`, `at`, `seed` and
  // `unavailable` are those of the only run where there is one, and `command` is the merge's own. Empty for
  // the results of one run, which `mode`, `at`, `command`, `shard`, `seed` and `unavailable` describe.
  std::vector<ModeRun> runs;
  // A repeated run's (run --repeat N): each repetition's seed, drawn from `seed`, in
  // order; empty where the run was not repeated.
  std::vector<std::uint64_t> repeatSeeds;
  // Whether these results hold runs in several modes or aimed at several states.
  bool severalRuns() const { return runs.size() > 1; }
};

// The runs `info` describes: its `runs`, or the one run it is.
std::vector<ModeRun> runsOf(const RunInfo& info);

// A guest's row in the summary table (and in a repeated run's table of rates): its name,
// with its mode where `modes` (the results hold several), its state where it was aimed at
// one, and its fault where `faults` ("pty-echo in lazy-pages at read with fault 3").
std::string rowName(const std::string& guest, const std::string& mode, const CheckpointAim& at,
                    std::optional<int> fault, bool modes, bool faults);

// How many passed, counting runs and guests apart where a guest ran more than once (in
// several modes or states): "4 of 4 guests passed", "20 of 22 runs passed, of 15 guests".
std::string passedCount(const std::vector<GuestResult>& results);

// The moment, as ISO 8601 in UTC ("2025-01-31T17:04:05Z").
std::string isoDateUtc(std::time_t when);

// "pass", "fail", "not checkpointed" or "not reached", as JSON has it.
std::string verdictWord(const GuestResult& result);
// A failure that `known` lists, or that its run's expected verdicts listed (result.known),
// says "FAIL (known)" (verdictKind, result.hpp).
std::string verdictLine(const GuestResult& result, const KnownFailures& known = {});
// A row per result; of a repeated run, a row per guest with its rate (rateTable, repeat.hpp).
std::string summaryTable(const std::vector<GuestResult>& results, const KnownFailures& known = {});
// The live lines on a terminal: a head line with how many guests are done, then one line
// per running guest with its progress, each cut to `width`.
std::vector<std::string> progressLines(const std::vector<Live>& live, std::size_t done, std::size_t total,
                                       std::size_t width);
// With -v, after a verdict line: when each checkpoint was due in the guest's own time, as
// drawn from the seed (the same seed, the same moments), and when it began by the wall
// clock from the start of the guest's run, the earlier checkpoints' pauses included
// (" [checkpoints at 1.42 s, 4.87 s of the guest's own time; by the wall clock 1.43 s,
// 5.61 s]"); a checkpoint the guest asked for itself has a wall time only. Empty for a
// guest not checkpointed.
std::string checkpointMoments(const GuestResult& result);
// Below the summary table: each soaked guest's descriptors, threads, memory and zombies
// at the start and the end of its soak; empty when no guest was soaked.
std::string soakFigures(const std::vector<GuestResult>& results);

std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results);
// A run's results as toJson wrote them. Throws std::runtime_error, saying what is wrong
// in words, for a text that is not JSON or not such results.
struct RunResults {
  RunInfo info;
  std::vector<GuestResult> guests;
};
RunResults fromJson(const std::string& text);
// Combines the results of shards of one run, and of runs in other modes or under other
// faults (each named by its file, for messages) into one, its guests in catalog order. A
// run of a mode that was unavailable brings no guests, only its mode and why. Throws
// std::invalid_argument for results that do not belong together: a guest in two of them
// in the same mode, state and fault, another checkpointer (or version of it) or number of
// cycles, or shards of one run with different seeds.
RunResults mergeResults(const std::vector<std::pair<std::string, RunResults>>& shards);
std::string toJunit(const RunInfo& info, const std::vector<GuestResult>& results);
// What a results page says besides the results: the expected-verdicts file its command was
// given (each run's own, from its command line, are found there), and its chart of the
// times (see chart.hpp): the file's name beside the page, or why there is none.
struct PageExtras {
  std::string expectFile;
  std::string chart;
  std::string noChart;
};

// A results page in Markdown: the command line(s) that made it; one matrix of the guests'
// verdicts, a row per guest and a column per mode, state and fault the results hold (and
// per mode and fault unavailable here), each cell that is not a pass with a numbered note
// of its reason, and what each fault does; then the chart of the dump and restore times,
// and per column, guest and cycle, the pre-dump, dump and restore times and the pages
// written, or the dump's failure where a fault failed it. `knownFailures` (and each
// result's own `known`) marks the failures known; the page says where they are listed
// only where an expected-verdicts file was given.
std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures, const PageExtras& extras = {});
// The dump and restore times of the results as a chart: a panel per column of the page
// that took checkpoints, a pair of bars per guest, each the mean of its cycles' times.
TimesChart timesChart(const RunInfo& info, const std::vector<GuestResult>& results);
// The same of several results side by side, each named by its label: a bar per result
// for the dumps ("dump, LABEL"), then one per result for the restores; untitled.
struct ChartSide {
  std::string label;
  const RunInfo* info = nullptr;
  const std::vector<GuestResult>* results = nullptr;
};
TimesChart timesChart(const std::vector<ChartSide>& sides);
// The mean of the times there are among `ms`; none where there is none.
std::optional<double> meanOf(const std::vector<std::optional<double>>& ms);
// `words` as one line for a POSIX shell: each word that needs it in single quotes.
std::string shellQuoted(const std::vector<std::string>& words);

// The pieces the results page is made of, for other pages of results:
// a table cell (valid UTF-8 on one line, its column separators escaped);
std::string markdownCell(const std::string& text);
// a code span, whatever backticks `text` holds;
std::string markdownCode(const std::string& text);
// the paragraph that shows the chart of the times, the file's name beside the page (or
// says why there is none, where `noChart` does, else nothing);
std::string chartParagraph(const std::string& chart, const std::string& noChart);
// a file name as the target of a link (each byte but the plain ones percent-encoded);
std::string markdownLink(const std::string& file);
// a mode and a state as the page names their column ("dump", "dump at sleep"), and with a
// fault ("dump with fault 3 (dump pages)");
std::string columnHeading(const std::string& mode, const CheckpointAim& at, std::optional<int> fault = {});
// and where that column stands among the others (the adapters' modes in their order,
// modeRank in adapters.hpp, then each mode's states: any moment first, then those of
// stateNames()).
std::pair<std::size_t, std::size_t> columnOrder(const std::string& mode, const CheckpointAim& at);

}  // namespace driver
