// guest-driver: lists the guests, and runs them under a checkpointer, judging each one
// from its output and its processes. See the README's "Driver" section. Here: the
// command line, built once and handed to the command it names (commands.hpp).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <limits>

#include "cli_checks.hpp"
#include "commands.hpp"
#include "compare.hpp"
#include "criu_checkpointer.hpp"
#include "states.hpp"

namespace {

using namespace driver;

// The help of --checkpointer: each adapter with its own, the first the default ("none
// (default): the guests run natively...; command: ...").
std::string adapterHelp(const std::vector<std::unique_ptr<AdapterKind>>& kinds) {
  // The first kind is the one marked as the default, so this text stays true only while
  // addCheckpointing also takes its default from the front of the list.
  std::string text;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    text += fmt::format("{}{}{}: {}", i == 0 ? "" : "; ", kinds[i]->name(), i == 0 ? " (default)" : "",
                        kinds[i]->help());
  return text;
}

// run's guests and how they are checkpointed: the adapter chosen and every adapter's own
// options, the cycles, the state aimed at, the seed and the limits.
void addCheckpointing(CLI::App& run, RunOptions& o) {
  // The options own the adapter kinds, so the kinds last through parsing and are still there when
  // runCommand is handed the options.
  o.adapters = adapterKinds();
  // adapterKinds() has to return at least one kind, as front() of an empty vector is undefined.
  o.checkpointer = o.adapters.front()->name();
  std::vector<std::string> names;
  for (const auto& kind : o.adapters) names.push_back(kind->name());
  run.add_option("--checkpointer", o.checkpointer, adapterHelp(o.adapters))->check(CLI::IsMember(names));
  // The adapter chosen is known only after parsing, so the options of each one are registered up
  // front. Two adapters therefore cannot use the same option name: CLI11 throws when a name is
  // added twice to one command.
  for (const auto& kind : o.adapters) kind->addOptions(run);
  run.add_option("--command-timeout", o.commandTimeout,
                 "seconds any process started for a checkpoint or restart (a command, criu) may take")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));
  // The option itself is kept besides its value, because a value equal to the default does not
  // tell whether --cycles was given.
  o.cyclesOption = run.add_option("--cycles", o.config.cycles, "checkpoint/restart cycles per guest")
                       ->capture_default_str()
                       ->check(wholeFrom(0, 100));
  // The zero is typed to match the upper bound, so the whole unsigned 64-bit range is accepted. No
  // default is captured for the help, since an absent seed has no fixed value to show.
  run.add_option("--seed", o.seed, "seed of the checkpoint moments (printed; default random)")
      ->check(wholeFrom(std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(), "a decimal number"));
  run.add_option("--restore-grace", o.restoreGrace, "seconds a restored guest has to show progress again")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));
  // A state added to stateNames() is accepted here at once, but the help text below lists the
  // states by hand and has to be edited with it.
  std::vector<std::string> atChoices = {"any", "all"};
  for (const auto& state : stateNames()) atChoices.push_back(state);
  run.add_option("--at", o.at,
                 "the state each checkpoint is taken in: any (a random moment), sleep, read, wait, "
                 "signal-handler, fork-handler; all: each guest once per state it reaches (see list)")
      ->capture_default_str()
      ->check(CLI::IsMember(atChoices));
}

// run's guests, how many side by side, and for how long.
void addSelection(CLI::App& run, RunOptions& o) {
  // Nothing is required or checked at this point: a run may select its guests by --all or
  // --rerun-failures instead, so an empty list has to get through the parser.
  run.add_option("guests", o.names, "guests to run (see list)");
  run.add_flag("--all", o.all, "run every built guest");
  run.add_option("--rerun-failures", o.rerunFailures,
                 "run again only the guests that did not pass in these results (a --json file), each in the "
                 "mode and state it failed in, with their checkpointer, cycles and seed unless given")
      ->type_name("FILE");
  // The delimiter splits each argument at its commas, so "--exclude a,b" leaves out two guests, a
  // and b.
  run.add_option("--exclude", o.exclude,
                 "leave these guests out of those selected (names, or names with commas)")
      ->type_name("NAME")
      ->delimiter(',');
  // The default has to be set before the option is added, because capture_default_str() copies the
  // value into the help at that moment.
  o.config.jobs = defaultJobs();
  run.add_option("-j,--jobs", o.config.jobs,
                 "guests run side by side (default: two per processor, from 4 to 16)")
      ->capture_default_str()
      ->check(wholeFrom(1, 64));
  // The lower bound of 0.05 minutes is 3 seconds, and the upper one of 10080 minutes is 7 days.
  run.add_option("--soak", o.soakMinutes,
                 "run looping guests this many minutes; fail growing descriptors, threads, memory, zombies")
      ->type_name("MINUTES")
      ->check(numberFrom(0.05, 10080, "minutes", "no soak"));
  run.add_option("--repeat", o.repeat,
                 "run the selection N times, each time with its own seed drawn from the run's, and report "
                 "each guest's failures as a rate (\"failed 2 of 40 runs\")")
      ->type_name("N")
      ->capture_default_str()
      ->check(wholeFrom(1, 10000));
  // With 2/3 and seven guests selected, the part holds the 2nd and the 5th, so shards 1/3, 2/3 and
  // 3/3 together cover each guest once.
  run.add_option("--shard", o.shard,
                 "run only part K of N of the selected guests (the K-th, K+N-th... in catalog order)")
      ->type_name("K/N")
      ->check(shardCheck());
}

// What run prints and writes.
void addReports(CLI::App& run, RunOptions& o) {
  // The parser accepts the three keep flags in any combination, so a rule about using them
  // together has to be kept by the code that reads them.
  run.add_flag("--keep", o.config.keepWhole,
               "keep the directory of every guest that did not pass, whole, every cycle's images in it (a "
               "failure --expect does not list is kept anyway, with its failing cycle's images, its commands "
               "and repeat.sh), and a failed probe's directory");
  run.add_flag("--keep-all", o.config.keepAll,
               "keep every guest's directory, output and images, a passing one's too");
  run.add_flag("--no-keep", o.noKeep, "keep no directory, not even a failing guest's");
  run.add_option("--json", o.reports.json, "write the results as JSON to this file");
  run.add_option("--junit", o.reports.junit, "write the results as JUnit XML to this file");
  run.add_option("--results-page", o.reports.resultsPage, "write a Markdown results page to this file");
  run.add_option("--expect", o.expect,
                 "the guests known to fail under this checkpointer (NAME fail REASON per line); "
                 "exit 0 only when every verdict is the expected one. With --at, {state} in the "
                 "name stands for each state's own file");
  run.add_flag("-v,--verbose", o.verbose, "say in each verdict line when its checkpoints were taken");
  run.add_flag("-q,--quiet", o.quiet,
               "print only the guests that did not pass, the unexpected verdicts and the summary line "
               "(no platform, seed or live progress lines)");
}

// The inputs are not marked as required: an empty list reaches mergeCommand, which refuses it with
// a sentence of its own and status 2. Report paths are checked there too, before anything is
// written.
void addMerge(CLI::App& merge, MergeOptions& o) {
  merge.add_option("results", o.inputs, "the shards' JSON results (their --json files)");
  merge.add_option("--json", o.reports.json, "write the combined results as JSON to this file");
  merge.add_option("--junit", o.reports.junit, "write them as JUnit XML to this file");
  merge.add_option("--results-page", o.reports.resultsPage, "write a Markdown results page to this file");
  merge.add_option(
      "--expect", o.expect,
      "the guests known to fail (as for run); exit 0 only when every verdict is the expected one");
}

// Positional arguments are filled in the order they are added, so the older results come first on
// the command line. Swapping these two lines would turn what was fixed into what broke.
void addCompare(CLI::App& compare, CompareOptions& o) {
  compare.add_option("old", o.old, "the results compared against (a --json file)")->required();
  compare.add_option("new", o.now, "the results compared with them")->required();
  compare.add_option("--markdown", o.markdown, "write the comparison as a Markdown page to this file");
}

void addCheck(CLI::App& check, CheckOptions& o) {
  check.add_option("--json", o.json, "write the facts as JSON to this file");
  check
      .add_option("--platform-workaround", o.workaround,
                  "as for run: how criu may get around a fault of this machine")
      ->capture_default_str()
      ->check(CLI::IsMember(criuWorkarounds()));
  // The bounds are those of run's --command-timeout, a tenth of a second to one day, so a value
  // that works for one command works for the other.
  check.add_option("--command-timeout", o.commandTimeout, "seconds each criu run may take")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));
}

// The whole command line, each command with its own options.
struct CommandLine {
  // CLI11 keeps references to the fields the options are bound to, so this object must stay where
  // it was built until parsing is over and the command has read its options.
  explicit CommandLine(std::vector<std::string> command) {
    // Exactly one command has to be given. main relies on this when it takes run as the only one
    // left.
    app.require_subcommand(1);
    // DRIVER_VERSION has to be a string literal, since it is joined to the text before it at
    // compile time.
    app.set_version_flag("--version", "guest-driver " DRIVER_VERSION, "print the driver's version and exit");
    list = app.add_subcommand("list", "every guest, with the state it sets up");
    list->add_flag("--json", listJson, "as a JSON array of objects");
    run = app.add_subcommand("run", "run guests and judge them");
    // The command is copied here and moved into the merge options below; moving it first would
    // leave run with an empty one.
    runOptions.command = command;
    // The run command also gets its parsed subcommand. The app owns it, so the pointer is valid
    // only as long as this object lives.
    runOptions.line = run;
    mergeOptions.command = std::move(command);
    addSelection(*run, runOptions);
    addCheckpointing(*run, runOptions);
    addReports(*run, runOptions);
    merge = app.add_subcommand(
        "merge", "combine the --json results of a run's shards (--shard) into one report in each format");
    addMerge(*merge, mergeOptions);
    compare = app.add_subcommand(
        "compare",
        "compare two --json results verdict by verdict: what was fixed, what broke, what still fails");
    addCompare(*compare, compareOptions);
    check = app.add_subcommand(
        "check", "the facts of this machine a checkpointer depends on, and whether criu can be used here");
    addCheck(*check, checkOptions);
  }

  // A command line CLI11 refused, in a sentence, and status 2 (0 for --help).
  int refused(const CLI::ParseError& e) {
    // CLI11 reports --help and --version as parse errors with exit code 0; exit() prints their
    // text and returns that 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string why = e.what();
    const CLI::App* command = nullptr;
    // A command counts as parsed once the parser has entered it, even when one of its own options
    // was then refused. A new command has to be added to this list, to the sentences below and to
    // main.
    for (const CLI::App* c : {list, run, merge, compare, check}) {
      if (c->parsed()) command = c;
    }
    if (!command) {
      // Before any command: what stood where the command should.
      auto rest = app.remaining();
      // Only the first leftover argument is named: "guest-driver lst --json" is answered with the
      // unknown command lst, and a bare "guest-driver" leaves nothing over.
      if (rest.empty()) {
        why = "a command is required (list, run, merge, compare or check)";
      } else if (rest.front().starts_with('-')) {
        why = fmt::format("unknown option {} before the command (list, run, merge, compare or check)",
                          rest.front());
      } else {
        why = fmt::format("unknown command {} (list, run, merge, compare or check)", rest.front());
      }
    }
    // The space belongs to the command's name, so the hint reads "guest-driver run --help" after a
    // command and "guest-driver --help" without one.
    fmt::print(stderr, "guest-driver: {}\nRun guest-driver {}--help for more.\n", why,
               command ? command->get_name() + " " : "");
    return 2;
  }

  CLI::App app{"Runs the suite's guests under a checkpointer and judges them."};
  // The app owns its subcommands; these pointers only refer to them, and are null until the
  // constructor has added each one.
  CLI::App* list = nullptr;
  CLI::App* run = nullptr;
  CLI::App* merge = nullptr;
  CLI::App* compare = nullptr;
  CLI::App* check = nullptr;
  bool listJson = false;
  RunOptions runOptions;
  MergeOptions mergeOptions;
  CompareOptions compareOptions;
  CheckOptions checkOptions;
};

}  // namespace

int main(int argc, char** argv) {
  // The arguments are kept whole, the program's name included; mergeCommand, for one, records them
  // in the merged results.
  CommandLine line(std::vector<std::string>(argv, argv + argc));
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return line.refused(e);
  }
  if (line.list->parsed()) return listCommand(line.listJson);
  if (line.merge->parsed()) return mergeCommand(line.mergeOptions);
  if (line.compare->parsed())
    return compareFiles(line.compareOptions.old, line.compareOptions.now, line.compareOptions.markdown);
  if (line.check->parsed()) return checkCommand(line.checkOptions);
  // A successful parse holds exactly one command, and the four others have been ruled out above.
  return runCommand(line.runOptions);
}
