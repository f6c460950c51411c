// guest-driver: lists the guests, and runs them under a checkpointer, judging each one
// from its output and its processes. See the README's "Driver" section.
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "expected.hpp"
#include "report.hpp"
#include "runner.hpp"

namespace {

using suite::judges::GuestEntry;

// Set by SIGINT, SIGTERM or SIGHUP: the runs end early and clean up after themselves.
std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested = true; }

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

int list() {
  for (const auto& entry : suite::judges::catalog()) {
    fmt::print("{:<18} {:<10} {}\n", entry.name, suite::judges::isBuilt(entry) ? "" : "(not built)",
               entry.description);
  }
  return 0;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) {
    fmt::print(stderr, "guest-driver: cannot write {}\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the suite's guests under a checkpointer and judges them."};
  app.require_subcommand(1);
  auto* listCommand = app.add_subcommand("list", "every guest, with the state it sets up");
  auto* runCommand = app.add_subcommand("run", "run guests and judge them");

  std::vector<std::string> names;
  bool all = false;
  std::string checkpointerName = "none";
  driver::CommandTemplates templates;
  double commandTimeout = 30;
  driver::RunConfig config;
  std::optional<std::uint64_t> seed;
  std::string jsonFile;
  std::string junitFile;
  std::string expectFile;
  std::string resultsPage;
  double soakMinutes = 0;
  double restoreGrace = 15;

  runCommand->add_option("guests", names, "guests to run (see list)");
  runCommand->add_flag("--all", all, "run every built guest");
  runCommand->add_option("--checkpointer", checkpointerName, "none (default), command or criu")
      ->check(CLI::IsMember({"none", "command", "criu"}));
  runCommand
      ->add_option("--launch-command", templates.launch,
                   "command template: start {guest} under the checkpointer (command)")
      ->capture_default_str();
  runCommand->add_option("--checkpoint-command", templates.checkpoint,
                         "command template: checkpoint {pid}/{pids} into {images} (command)");
  runCommand->add_option("--restart-command", templates.restart,
                         "command template: restart the guest from {images} (command)");
  runCommand
      ->add_option("--command-timeout", commandTimeout, "seconds a checkpoint or restart command may take")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  runCommand->add_option("--cycles", config.cycles, "checkpoint/restart cycles per guest")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  runCommand->add_option("--seed", seed, "seed of the checkpoint moments (printed; default random)");
  runCommand->add_option("-j,--jobs", config.jobs, "guests run side by side")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  runCommand->add_flag("--keep", config.keep, "keep a failing guest's directory and output");
  runCommand->add_option("--json", jsonFile, "write the results as JSON to this file");
  runCommand->add_option("--junit", junitFile, "write the results as JUnit XML to this file");
  runCommand->add_option("--results-page", resultsPage, "write a Markdown results page to this file");
  runCommand->add_option("--expect", expectFile,
                         "the guests known to fail under this checkpointer (NAME fail REASON per line); "
                         "exit 0 only when every verdict is the expected one");
  runCommand
      ->add_option("--soak", soakMinutes,
                   "run looping guests this many minutes; fail growing descriptors, threads, memory, zombies")
      ->check(CLI::NonNegativeNumber);
  runCommand
      ->add_option("--restore-grace", restoreGrace, "seconds a restored guest has to show progress again")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (listCommand->parsed()) return list();

  std::vector<const GuestEntry*> selected;
  if (all && !names.empty()) {
    fmt::print(stderr, "guest-driver: give guest names or --all, not both\n");
    return 2;
  }
  if (all) {
    for (const auto& entry : suite::judges::catalog()) {
      // A soak of every guest is one of every guest that loops.
      if (suite::judges::isBuilt(entry) && (soakMinutes == 0 || suite::judges::soaks(entry)))
        selected.push_back(&entry);
    }
  }
  for (const auto& name : names) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) {
      fmt::print(stderr, "guest-driver: no guest named {} (see guest-driver list)\n", name);
      return 2;
    }
    selected.push_back(entry);
  }
  if (selected.empty()) {
    fmt::print(stderr, "guest-driver: {}\n", all ? "no guest is built" : "name guests to run, or --all");
    return 2;
  }

  driver::Expectations expected;
  try {
    if (!expectFile.empty()) expected = driver::readExpectations(expectFile);
  } catch (const std::runtime_error& e) {
    fmt::print(stderr, "guest-driver: {}\n", e.what());
    return 2;
  }
  templates.timeout = std::chrono::milliseconds(static_cast<long>(commandTimeout * 1000));
  std::unique_ptr<driver::Checkpointer> checkpointer;
  try {
    checkpointer = driver::makeCheckpointer(checkpointerName, templates);
  } catch (const driver::CheckpointerUnavailable& e) {
    // A distinct status, so that a test run can report the runs as skipped.
    fmt::print(stderr, "guest-driver: {}\n", e.what());
    return 77;
  } catch (const std::invalid_argument& e) {
    fmt::print(stderr, "guest-driver: {}\n", e.what());
    return 2;
  }
  config.seed = seed.value_or(std::random_device{}());
  config.stop = &stopRequested;
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  config.soak = std::chrono::milliseconds(static_cast<long>(soakMinutes * 60000));
  config.restoreGrace = std::chrono::milliseconds(static_cast<long>(restoreGrace * 1000));
  int cycles = checkpointer->checkpoints() ? config.cycles : 0;
  fmt::print("checkpointer {}, {} cycle(s) per guest, seed {} (replay with --seed {})\n",
             checkpointer->name(), cycles, config.seed, config.seed);
  std::fflush(stdout);

  // Guests named but not built fail without running.
  std::vector<const GuestEntry*> runnable;
  std::vector<driver::GuestResult> unbuilt;
  for (const auto* entry : selected) {
    if (suite::judges::isBuilt(*entry)) {
      runnable.push_back(entry);
    } else {
      driver::GuestResult r;
      r.name = entry->name;
      r.minProgress = entry->minProgress;
      r.reason = "not built (" + suite::judges::programPath(*entry) + " or a library it loads is missing)";
      unbuilt.push_back(r);
    }
  }

  const bool live = isatty(STDOUT_FILENO) != 0;
  const std::size_t width = live ? terminalWidth() : 0;
  std::size_t done = 0;
  // The live lines stand below everything printed so far and are redrawn in place: the
  // cursor goes back up over them, and each is cleared before it is written again.
  std::size_t shown = 0;
  auto clearLine = [&] {
    if (!live) return;
    for (; shown > 0; --shown) fmt::print("\033[A\r\033[K");
  };
  for (const auto& r : unbuilt) fmt::print("{}\n", driver::verdictLine(r));
  std::vector<driver::GuestResult> results;
  try {
    // Called under the runner's lock, one at a time: `done` and `shown` need no lock of their own.
    results = driver::runAll(
        runnable, *checkpointer, config,
        [&](const std::vector<driver::Live>& now) {
          if (!live) return;
          clearLine();
          for (const auto& line : driver::progressLines(now, done, runnable.size(), width - 1)) {
            fmt::print("{}\n", line);
            ++shown;
          }
          std::fflush(stdout);
        },
        [&](const driver::GuestResult& r) {
          ++done;
          clearLine();
          fmt::print("{}\n", driver::verdictLine(r));
          std::fflush(stdout);
        });
  } catch (const std::exception& e) {
    // Showing the progress failed (standard output is gone, say); the runs have been
    // cleaned up, but there is nothing to report.
    fmt::print(stderr, "guest-driver: {}\n", e.what());
    return 1;
  }
  clearLine();
  results.insert(results.begin(), unbuilt.begin(), unbuilt.end());

  fmt::print("\n{}", driver::summaryTable(results));
  driver::RunInfo info{checkpointer->name(), cycles, config.seed};
  bool written = true;
  if (!jsonFile.empty()) written = writeFile(jsonFile, driver::toJson(info, results)) && written;
  if (!junitFile.empty()) written = writeFile(junitFile, driver::toJunit(info, results)) && written;
  std::map<std::string, std::string> knownFailures;
  for (const auto& [name, e] : expected) {
    if (!e.pass) knownFailures[name] = e.reason;
  }
  if (!resultsPage.empty()) {
    written = writeFile(resultsPage, driver::toMarkdown(info, results, knownFailures)) && written;
  }
  if (!expectFile.empty()) {
    auto unexpected = driver::differences(expected, results);
    for (const auto& line : unexpected) fmt::print("unexpected verdict: {}\n", line);
    if (unexpected.empty()) fmt::print("every verdict is the expected one ({})\n", expectFile);
    return unexpected.empty() && written ? 0 : 1;
  }
  bool allPassed = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.passed; });
  return allPassed && written ? 0 : 1;
}
