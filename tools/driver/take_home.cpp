/*
 * Turns a finished guest run into a directory that can be read and rerun elsewhere: commands.txt,
 * guest.txt, repeat.sh and run.txt beside what the run itself left there. writeTakeHome drives it:
 * the failing cycle is chosen first, the commands are collected, the other cycles' directories are
 * removed if asked, and then the texts are built as strings and written one by one. The text
 * builders share no state but the TakeHome they are handed, while the pruning and the file list
 * read the directory as it stands at that moment. A file that cannot be written ends the whole
 * with an exception.
 */
#include "take_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "criu.hpp"
#include "report.hpp"

namespace driver {

namespace {

namespace fs = std::filesystem;

// Throws when the file could not be opened, written or flushed: each of these leaves the stream
// failed, so the one check at the end covers them all.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // Closed before the check, since text still in the buffer may fail to reach the disk only when
  // it is flushed here.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
}

std::string seconds(double ms) { return fmt::format("{:.2f} s", ms / 1000); }
// A time that was not measured reads "none", so that it is not taken for 0 ms.
std::string millis(const std::optional<double>& ms) { return ms ? fmt::format("{:.0f} ms", *ms) : "none"; }

// One line of a reason that may hold several, for a comment or a list.
std::string oneLine(std::string text) {
  // repeatScript puts the verdict behind a "# ", where a line break would end the shell comment
  // and leave the rest of the reason to run as a command.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// The verdict as a verdict line says it.
std::string verdictSaid(const GuestResult& r) {
  // Each phrase lacks its subject, which the caller puts before it: the guest's name in run.txt,
  // "It" in repeat.sh. Both kinds of failure leave the switch for the shared "failed" below.
  switch (r.verdict) {
    case VerdictKind::Pass:
      return "passed";
    case VerdictKind::NotCheckpointed:
      return "was not checkpointed: " + oneLine(r.reason);
    case VerdictKind::NotReached:
      return "did not reach its state: " + oneLine(r.reason);
    case VerdictKind::Fail:
    case VerdictKind::KnownFailure:
      break;
  }
  return "failed: " + oneLine(r.reason);
}

// The checkpoints, one a line: when each was due and began, its times, and how it ended.
std::string checkpointLines(const GuestResult& r) {
  if (r.checkpoints.empty()) return "  none was taken\n";
  std::string lines;
  for (const auto& c : r.checkpoints) {
    std::string line = fmt::format("  {}: ", c.cycle);
    // A checkpoint without a drawn moment is one the guest asked for itself, so there is no due
    // time to print.
    line += c.drawnMs ? "due at " + seconds(*c.drawnMs) + " of the guest's own time, "
                      : std::string("asked for by the guest, ");
    line += "began at " + seconds(c.momentMs) + " by the wall clock";
    if (!c.at.empty()) line += fmt::format(", the {} held in {} ({})", c.process, c.at, c.detail);
    line += ", dump " + millis(c.dumpMs);
    if (c.pagesWritten) line += fmt::format(" ({} pages)", *c.pagesWritten);
    for (std::size_t i = 0; i < c.preDumps.size(); ++i)
      line += fmt::format(", pre-dump {} {:.0f} ms", i + 1, c.preDumps[i].ms);
    // A failure takes the place of the restore time; without one, a missing restore time is still
    // reported, so that a restore that never finished does not go unseen.
    if (!c.failed.empty()) {
      line += ", failed: " + oneLine(c.failed);
    } else {
      line +=
          c.restoreMs ? ", restore " + millis(c.restoreMs) : std::string(", its restore did not complete");
    }
    // Told apart from the checkpoint's own outcome, as a copy can fail where the guest's restore
    // went well. The three cases are a copy that passed, one that was restored but then failed,
    // and one that did not come up at all.
    if (c.copy)
      line += c.copy->passed     ? ", its copy passed"
              : c.copy->restored ? ", its copy failed: " + oneLine(c.copy->reason)
                                 : ", its copy was not restored: " + oneLine(c.copy->reason);
    lines += line + "\n";
  }
  return lines;
}

// The files of `dir` a reader looks for first, with what each holds, where they are there.
std::string fileList(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> known = {
      {"guest.txt", "how the guest was started"},
      {"commands.txt", "every checkpointer command as it ran, in order"},
      {"repeat.sh", "runs the guest again as it ran here (see its comment)"},
      {"images", "the checkpointer's images and logs"},
      {"work", "the guest's working directory"},
      {"output.txt", "the end of the guest's standard output"},
      {"errors.txt", "its standard error"},
      {"verdict.txt", "the verdict"}};
  std::string lines;
  // A file that is absent is left out, so the list promises nothing the reader will not find.
  // Names are padded to 26 columns to line the descriptions up.
  for (const auto& [name, what] : known) {
    if (fs::exists(dir / name)) lines += fmt::format("  {:<26} {}\n", name, what);
  }
  std::vector<std::string> ledgers;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("ledger-")) ledgers.push_back(name);
  }
  // Directory iteration comes in no particular order; sorting by name gives the same list each
  // time.
  std::sort(ledgers.begin(), ledgers.end());
  for (const auto& name : ledgers) {
    // The last text catches a ledger with none of the four known prefixes, so a new kind is still
    // listed, only less precisely described.
    std::string what = name.starts_with("ledger-before-")  ? "the ledger read just before that checkpoint"
                       : name.starts_with("ledger-after-") ? "the ledger read right after that restore"
                       : name.starts_with("ledger-copy-")  ? "the ledger of the copy restored beside it"
                       : name.starts_with("ledger-difference-") ? "what differed between the two, in words"
                                                                : "a ledger read";
    lines += fmt::format("  {:<26} {}\n", name, what);
  }
  return lines;
}

// `pruned` holds the directories already removed and counts only when `pruning` is set; `cycle` is
// what failingCycle gave for this same result.
std::string runText(const fs::path& dir, const TakeHome& f, int cycle, bool pruning,
                    const std::vector<std::string>& pruned) {
  const GuestResult& r = f.result;
  const Replay& replay = f.config.replay;
  std::string text = fmt::format("{} {}\n\n", r.name, verdictSaid(r));
  text += "The run\n";
  if (!replay.checkpointer.empty()) text += "  checkpointer: " + replay.checkpointer + "\n";
  text += fmt::format("  cycles: {} asked for, {} completed\n", f.config.cycles, r.cycles);
  text += "  checkpoints aimed at: " +
          (f.config.at.anyMoment() ? std::string("any moment (drawn at random)")
                                   : "the state " + f.config.at.word()) +
          "\n";
  text += fmt::format("  seed: {} (the guest's moments are drawn from {}, which the same seed gives again)\n",
                      f.config.seed, guestSeed(f.config.seed, r.name));
  if (replay.repetitions > 0)
    text += fmt::format("  one of {} repetitions (--repeat), its seed drawn from the run's seed {}\n",
                        replay.repetitions, replay.runSeed);
  if (f.config.soak.count() > 0) text += fmt::format("  soak: {} ms\n", f.config.soak.count());
  text += fmt::format("  took {:.1f} s; progress {} (at least {})\n", r.seconds, r.progress, r.minProgress);
  if (!replay.platform.empty()) text += "  platform: " + replay.platform + "\n";
  if (!replay.version.empty()) text += "  driver: guest-driver " + replay.version + "\n";
  text +=
      "\nCheckpoints (the moment each was due in the guest's own time, as drawn from the seed;\n"
      "when it began by the wall clock, from the start of the guest's run)\n";
  text += checkpointLines(r);
  text += "\nImages\n";
  // failingCycle gives 0 when the run has no checkpoints, so in the branches below the list is not
  // empty and its back() can be read.
  if (cycle == 0) {
    text += "  no checkpoint was begun: there are none\n";
  } else if (!pruning) {
    text += fmt::format("  every cycle's images and logs are kept; the failing cycle is {}\n", cycle);
  } else {
    text += fmt::format(
        "  the failing cycle is {}, {}: images/ holds its images and logs (and those they were dumped "
        "against) only",
        cycle,
        cycle == r.checkpoints.back().cycle ? "the last checkpoint begun" : "the one whose copy failed");
    std::string names;
    for (const auto& name : pruned) names += (names.empty() ? "" : ", ") + name;
    // The sentence above is left without its line end, so that the removed directories can follow
    // on it, or just the line end where nothing was removed.
    text +=
        names.empty() ? "\n" : fmt::format("; {} removed (run with --keep to keep every cycle's)\n", names);
  }
  text += "\nFiles\n" + fileList(dir);
  return text;
}

std::string outputKind(suite::Output output) {
  switch (output) {
    case suite::Output::Pipe:
      return "a pipe the driver reads; standard error another";
    case suite::Output::Terminal:
      return "a pseudo-terminal the driver reads (standard input and output); standard error a pipe";
    case suite::Output::File:
      return "a file in its working directory";
  }
  return "";
}

std::string guestText(const fs::path& dir, const TakeHome& f) {
  const auto& entry = f.entry;
  const fs::path work = dir / "work";
  // The options are worked out for the work directory as kept under `dir`, not for the one the
  // guest ran in, which the text names separately.
  auto options = suite::judges::optionsFor(entry, work);
  const std::string program = suite::judges::programPath(entry);
  std::vector<std::string> words = {program};
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::string env;
  std::vector<std::string> byHand = {"env"};
  for (const auto& [name, value] : options.env) {
    env += value ? fmt::format("  {}={}\n", name, *value) : fmt::format("  {} unset\n", name);
    if (value) {
      byHand.push_back(name + "=" + *value);
    } else {
      // env takes its -u options before any NAME=value, so an unset goes in right after the word
      // "env" while assignments are appended. With A set to 1 and then B unset, the words become:
      // env -u B A=1, followed by the program and its arguments.
      byHand.insert(byHand.begin() + 1, {"-u", name});
    }
  }
  byHand.insert(byHand.end(), words.begin(), words.end());
  std::string text = fmt::format("{}: {}\n\n", entry.name, entry.description);
  text += "program:   " + program + "\n";
  text += "command:   " + shellQuoted(words) + "\n";
  text += "directory: " + work.string() + " (its working directory, as kept; it ran in " +
          (f.was / "work").string() + ")\n";
  if (!entry.workFiles.empty()) {
    std::string files;
    for (const auto& file : entry.workFiles) files += (files.empty() ? "" : ", ") + file;
    text += "           made empty before it started: " + files + "\n";
  }
  text += "environment: the driver's, with\n" + (env.empty() ? "  nothing changed\n" : env);
  text += "output:    " + outputKind(options.output) + "; standard input /dev/null\n";
  text += "namespaces: a session and a PID namespace of its own, under the driver's small init";
  text += options.privateIpc ? ", and an IPC namespace of its own (it uses fixed System V keys)\n" : "\n";
  text += fmt::format("judged:    for {:.0f} s{}, progress at least {}\n",
                      std::chrono::duration<double>(entry.window).count(),
                      entry.endsByItself ? " or until it ends by itself" : "", entry.minProgress);
  text +=
      "\nThe checkpointer's adapter starts it so: criu's with a /proc of the guest's own PID namespace, the "
      "command adapter through its launch template (commands.txt, step launch).\n";
  text += "\nTo start it by hand, outside the driver's namespaces:\n  cd " + shellQuoted({work.string()}) +
          " && " + shellQuoted(byHand) + "\n";
  return text;
}

std::string commandsText(const TakeHome& f, const fs::path& dir, const std::vector<NotedCommand>& commands) {
  std::string text =
      "Every checkpointer command of the run, in the order they started (UTC).\n"
      "The command adapter's templates ran with /bin/sh inside the guest's PID and IPC namespaces, in its\n"
      "working directory, their pids those inside the namespace; criu ran in the driver's namespaces, its\n"
      "pids as the driver sees them.\n";
  // Needed only where the directory was moved after the run: the commands are quoted as they ran,
  // with the old paths in them.
  if (!f.was.empty() && f.was != dir)
    text += fmt::format("While the guest ran this directory was {}; a path under it is now under {}.\n",
                        f.was.string(), dir.string());
  if (commands.empty()) text += "\nNone: the checkpointer ran no command of its own.\n";
  for (const auto& c : commands) text += fmt::format("\n{}  {}\n  {}\n", c.when, c.step, c.line);
  return text;
}

// Builds the script as text only; writeTakeHome makes it executable. The verdict and the words
// passed to the driver come from the same helpers the rest of this code uses, so they agree with
// run.txt.
std::string repeatScript(const TakeHome& f) {
  const GuestResult& r = f.result;
  const Replay& replay = f.config.replay;
  std::string script = "#!/bin/sh\n";
  script += fmt::format(
      "# Runs {} again as it ran when it was kept here, in a run of its own: the same\n"
      "# checkpointer and its options, mode, fault, cycles, seed and state, so that its\n"
      "# checkpoints come at the same moments of its own time. (A failure that depends on the\n"
      "# machine's load may still not come every time: `--repeat N` tells how often it does.)\n"
      "#\n"
      "# It {}\n"
      "#\n",
      r.name, verdictSaid(r));
  std::string made = replay.driver.empty() ? "" : replay.driver.string();
  script +=
      "# The driver it runs: $GUEST_DRIVER, where that is set; else build/release/bin/guest-driver\n"
      "# of the checkout it is run from (the current directory); else ";
  if (!made.empty()) script += "the driver that made this run,\n# " + made + ", while it is there; else ";
  script +=
      "guest-driver on PATH.\n"
      "# Run it as root, as every run of the driver is. Its arguments go to the driver after\n"
      "# its own (-v, --keep, --json FILE); its exit status is the driver's: 1 when the guest\n"
      "# fails again, 0 when it passes.\n"
      "set -u\n";
  // The := form assigns only where the variable is unset or empty, so a value already in the
  // caller's environment wins over the recorded one.
  for (const auto& [name, value] : replay.environment)
    script += fmt::format(": \"${{{}:={}}}\"; export {}\n", name, shellQuoted({value}), name);
  // The first driver found is used, in the order the script's header gives. Under set -u a plain
  // $GUEST_DRIVER would abort the script when it is unset, hence the :- form in the test.
  script +=
      "if [ -n \"${GUEST_DRIVER:-}\" ]; then\n"
      "  driver=$GUEST_DRIVER\n"
      "elif [ -x build/release/bin/guest-driver ]; then\n"
      "  driver=./build/release/bin/guest-driver\n";
  if (!made.empty()) script += fmt::format("elif [ -x {0} ]; then\n  driver={0}\n", shellQuoted({made}));
  // The exit status 2 for a missing driver keeps that case apart from the 1 of a guest that failed
  // again.
  script +=
      "elif command -v guest-driver >/dev/null 2>&1; then\n"
      "  driver=guest-driver\n"
      "else\n"
      "  echo \"repeat.sh: no guest-driver found: set GUEST_DRIVER, or run it from a built checkout\" >&2\n"
      "  exit 2\n"
      "fi\n";
  // exec replaces the shell, which makes the driver's exit status the script's own. The caller's
  // arguments come last, after the recorded ones.
  script += "exec \"$driver\" " + shellQuoted(repeatWords(f)) + " \"$@\"\n";
  return script;
}

}  // namespace

// Gives 0 when no checkpoint was begun. With checkpoints 1, 2 and 3 in a run that failed, a failed
// copy at 2 gives 2; with no failed copy it is 3, the last one begun. A passed run gives its last
// cycle too.
int failingCycle(const GuestResult& result) {
  // A copy restored beside the guest fails on its own while the guest goes on to further
  // checkpoints: its checkpoint is the failing one.
  for (const auto& c : result.checkpoints) {
    if (c.copy && !c.copy->passed && !result.passed()) return c.cycle;
  }
  return result.checkpoints.empty() ? 0 : result.checkpoints.back().cycle;
}

// Reads the cycle number out of a directory's name: "cycle-3" gives 3, "work-copy-2" gives 2 and
// "4-pre-1" gives 4, while "work" gives nothing. At most six digits are accepted, which keeps the
// number within the range of stoi; a longer one does not match at all.
std::optional<int> cycleOfDirectory(const std::string& name) {
  static const std::regex cycle(R"(^(?:cycle-|work-copy-)?([0-9]{1,6})(?:-.*)?$)");
  std::smatch m;
  if (!std::regex_match(name, m, cycle)) return std::nullopt;
  return std::stoi(m[1]);
}

// Removes the directories of every cycle but `keep`, sparing those the kept images depend on, and
// returns the removed paths relative to `dir`, in sorted order. If no directory belongs to `keep`,
// all those found go.
std::vector<std::string> pruneCycles(const fs::path& dir, int keep) {
  const fs::path images = dir / "images";
  // Each directory of a cycle, by its path relative to `dir`.
  std::map<std::string, int> cycles;
  // Only directories entered in `cycles` can be removed later, so this filter decides what is at
  // risk. In `dir` itself just the work-copy- ones qualify, which leaves the guest's work
  // directory alone. A directory that cannot be read, or is not there, adds nothing.
  auto scan = [&](const fs::path& in, const std::string& prefix, bool copiesOnly) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(in, error)) {
      std::string name = e.path().filename().string();
      // is_directory follows symbolic links, so links need a test of their own to be left out.
      if (!e.is_directory() || e.is_symlink() || (copiesOnly && !name.starts_with("work-copy-"))) continue;
      if (auto c = cycleOfDirectory(name)) cycles[prefix + name] = *c;
    }
  };
  scan(images, "images/", false);
  scan(dir, "", true);
  // The failing cycle's, and those its images were dumped against, link by link.
  std::set<std::string> kept;
  std::vector<std::string> todo;
  for (const auto& [path, c] : cycles) {
    if (c == keep) todo.push_back(path);
  }
  // An incremental dump holds only the pages changed since an earlier one and cannot be restored
  // without it, so each kept directory brings in the one its "parent" link names. If cycle 3 was
  // dumped against 2, and 2 against 1, all three stay.
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    // A path already kept is not followed again, so the walk ends even if links meet or form a
    // loop.
    if (!kept.insert(path).second) continue;
    std::error_code error;
    fs::path link = fs::read_symlink(dir / path / "parent", error);
    // No readable link means the chain ends here, as with a full dump.
    if (error) continue;
    // The link is resolved from the directory that holds it: ../cycle-2 in images/cycle-3 becomes
    // images/cycle-2, the form used as key in `cycles`. A target that is not among those keys is
    // not followed.
    fs::path parent = ((dir / path) / link).lexically_normal();
    fs::path relative = parent.lexically_relative(dir);
    if (cycles.count(relative.string())) todo.push_back(relative.string());
  }
  std::vector<std::string> removed;
  for (const auto& [path, c] : cycles) {
    if (kept.count(path)) continue;
    // A failed removal throws, and so stops writeTakeHome before any of its files is written.
    fs::remove_all(dir / path);
    removed.push_back(path);
  }
  return removed;
}

// Merges two sources: the commands noted in `run`, which may be null, and the files of commands
// found under images/. A missing images/ simply adds none.
std::vector<NotedCommand> commandsOf(const fs::path& dir, const RunContext* run) {
  std::vector<NotedCommand> commands;
  if (run) {
    for (const auto& c : run->commands) commands.push_back({c.when, c.step, shellQuoted(c.words)});
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir / "images",
                                                  fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Links are skipped here, and the iterator does not descend into linked directories by
    // default, so a parent's commands are not collected a second time through the link to it.
    if (it->is_symlink(error) || it->path().filename() != suite::kCriuCommandsFile) continue;
    std::ifstream in(it->path());
    std::string where = "criu, in " + it->path().parent_path().lexically_relative(dir).string();
    std::string when;
    std::string line;
    while (std::getline(in, line)) {
      // A "# " line gives the time for the commands after it, until the next such line; a command
      // before the first one gets an empty time and sorts to the front.
      if (line.starts_with("# ")) {
        when = line.substr(2);
      } else if (!line.empty()) {
        commands.push_back({when, where, line});
      }
    }
  }
  // Times are compared as text, which gives their true order only while both sources write them in
  // one format that sorts by time. Equal times keep the order of collection, the run's own
  // commands before those from the files.
  std::stable_sort(commands.begin(), commands.end(),
                   [](const auto& a, const auto& b) { return a.when < b.when; });
  return commands;
}

// The seed is this guest run's own, not the one a --repeat run started from, so that one
// repetition can be had again by itself. --at is left out for any moment; aimed at a state, the
// words end like: --seed 7 --at sleep.
std::vector<std::string> repeatWords(const TakeHome& f) {
  std::vector<std::string> words = {"run", f.result.name};
  words.insert(words.end(), f.config.replay.options.begin(), f.config.replay.options.end());
  words.insert(words.end(), {"--seed", std::to_string(f.config.seed)});
  if (!f.config.at.anyMoment()) words.insert(words.end(), {"--at", f.config.at.word()});
  return words;
}

// Throws on the first file it cannot write, leaving those already written in place.
void writeTakeHome(const fs::path& dir, const TakeHome& facts, bool prune) {
  const int cycle = failingCycle(facts.result);
  // Every cycle's commands are noted before any cycle's images go.
  auto commands = commandsOf(dir, facts.run);
  std::vector<std::string> pruned = prune ? pruneCycles(dir, cycle) : std::vector<std::string>{};
  writeText(dir / "commands.txt", commandsText(facts, dir, commands));
  writeText(dir / "guest.txt", guestText(dir, facts));
  writeText(dir / "repeat.sh", repeatScript(facts));
  // Mode 0755: anyone may read and run the script, only its owner may change it.
  fs::permissions(dir / "repeat.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  // Written last, because its file list names only what exists by then, the three files above
  // among them.
  writeText(dir / "run.txt", runText(dir, facts, cycle, prune, pruned));
}

}  // namespace driver
