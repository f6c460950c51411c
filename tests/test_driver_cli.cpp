// guest-driver's command line: a bad one is refused with status 2 and a sentence saying
// what is wrong, before any guest starts and without leaving a file behind; --version
// says which driver this is; a report that cannot be written says why; the command
// templates' placeholders stand for one shell word wherever they are written. The driver runs as a guest, so
// nothing it starts can outlive a test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The tables below are data for one parameterised test, which starts the driver with a row's
// arguments and looks for the row's phrase among its errors. "@" is replaced while that test runs,
// because a table cannot know the path of a scratch directory made later. The tests after the
// tables start the driver themselves and check its output, its reports or the words its templates
// make.
struct BadCase {
  std::vector<std::string> args;  // "@" stands for the scratch directory
  std::string error;              // a phrase of what the driver says; "@" likewise
  // The default lets a row end after its error phrase. The same file name serves as a listing for
  // --expect and as results for --rerun-failures, so its text may be either.
  std::string expectFile = "";    // written to @/expected.txt first, when not empty
};

// GoogleTest finds this through the namespace of BadCase and calls it to print a parameter, so a
// failing case shows its command line. Newlines are replaced to keep that on one line: "tick-slow
// pass\npty-echo pass\n" prints as "tick-slow pass; pty-echo pass; ".
void PrintTo(const BadCase& c, std::ostream* out) {
  for (const auto& arg : c.args) *out << arg << ' ';
  if (!c.expectFile.empty()) *out << "with expected.txt: " << replaceAll(c.expectFile, "\n", "; ");
}

// A row in any of the suites below runs the same body, so a table can only hold command lines that
// are refused with status 2.
class DriverCommandLine : public DriverTestWithParam<BadCase> {};

// Refused at once: status 2, the reason on standard error, nothing on standard output
// (where a run starts with its checkpointer and seed), and nothing in the temporary
// directory, where every guest's directory would go.
TEST_P(DriverCommandLine, IsRefusedBeforeAnyGuestStarts) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-cli");
  const auto& c = GetParam();
  // The names the scratch directory may hold afterwards. It stays empty unless the test itself
  // writes a file there.
  std::set<std::string> before;
  if (!c.expectFile.empty()) {
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the driver starts.
    std::ofstream(scratch.path / "expected.txt") << c.expectFile;
    before.insert("expected.txt");
  }
  std::vector<std::string> args;
  // The mark is replaced wherever it stands in an argument, so "@/./r.json" keeps its odd "/./"
  // after the scratch path.
  for (const auto& arg : c.args) args.push_back(replaceAll(arg, "@", scratch.path.string()));
  Guest& driver = startDriver(args, scratch.path);
  auto status = driver.waitForExit(30s);
  // Reads on for a moment after the exit, so that what the driver wrote last is there to be
  // compared.
  driver.readFor(50ms);
  ASSERT_EQ(status, ExitStatus::exitedWith(2));
  // The driver names paths as it was given them, so the expected phrase needs the same replacement
  // as the arguments.
  std::string error = replaceAll(c.error, "@", scratch.path.string());
  // The phrase is searched for, not compared whole, so a row may leave out the rest of a long
  // message, as the {image} row leaves out the list of known placeholders.
  EXPECT_NE(driver.errors().find(error), std::string::npos) << "no \"" << error << "\" on its error channel";
  EXPECT_EQ(driver.output(), "");
  // Comparing the sets of names catches a file added by the driver and also the loss of the
  // expected.txt written above.
  EXPECT_EQ(leftIn(scratch.path), before) << "the driver left something behind";
}

// Taken from strerror so that the rows agree with the C library's own wording, and copied into a
// string because a later call may overwrite the buffer strerror returns.
const std::string noSuchFile = strerror(ENOENT);
// Ends in "got " so that a row appends the refused text exactly as typed. 0 is allowed apart from
// the range, and 10080 minutes are 7 days (7 * 24 * 60).
const std::string soakRange = "expected 0 (no soak) or a number of minutes from 0.05 to 10080, got ";
// Shared by --command-timeout and --restore-grace, so the option's name is left for the row to put
// in front. 86400 seconds are one day.
const std::string secondsRange = "expected a number of seconds from 0.1 to 86400, got ";
// The upper bound is 2^64 - 1, the largest unsigned 64-bit number; the row ending in 616 is the
// first value past it. Only --seed uses this text, so it holds the option's name.
const std::string seedRange = "--seed: expected a decimal number from 0 to 18446744073709551615, got ";
const std::string shardRange = "expected K/N, the K-th of N parts with 1 <= K <= N <= 64, got ";
// A run with the command checkpointer but without its templates. Rows add those through with(),
// and give both a checkpoint and a restart command so that the fault under test is the only one.
const std::vector<std::string> command = {"run", "tick-slow", "--checkpointer", "command"};

// Takes args by value, so the shared `command` is not changed by a row that extends it. The
// additions go at the end in their order: with(command, {"--launch-command", "exec true"}) gives
// six words, the last being "exec true".
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The second row passes no arguments at all. The two --platform-workaround rows differ in the
// checkpointer: without one the option itself is refused, and only with criu chosen is its value
// looked at, which is what the "sideways" row needs.
INSTANTIATE_TEST_SUITE_P(
    Commands, DriverCommandLine,
    testing::Values(
        BadCase{{"frob"}, "unknown command frob (list, run, merge, compare or check)"},
        BadCase{{}, "a command is required (list, run, merge, compare or check)"},
        BadCase{{"--all"}, "unknown option --all before the command (list, run, merge, compare or check)"},
        BadCase{{"run", "tick-slow", "tick-fast", "tick-slow"}, "tick-slow is named twice"},
        BadCase{{"run", "tick-slow", "--platform-workaround", "off"},
                "--platform-workaround is for --checkpointer criu (this run's is none)"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--platform-workaround", "sideways"},
                "--platform-workaround: sideways not in {auto,off,no-breakpoints}"},
        BadCase{{"check", "--json", "/nonexistent/dir/x.json"},
                "--json: cannot write /nonexistent/dir/x.json: " + std::string(strerror(ENOENT))}));

// Many of these values are ones the C library's parsers would take: strtod reads nan, inf, 0x10
// and 1e300, and strtoull reads +7 and turns -1 into 2^64 - 1. A NaN also compares false with both
// bounds, so a check for "too small or too large" alone would let it through. The others sit just
// past a bound, such as 101 cycles, or would lose something if cut to a whole number, such as 2.5.
// The -j row shows that the message uses the long name, --jobs.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DriverCommandLine,
    testing::Values(
        BadCase{{"run", "tick-slow", "--soak", "nan"}, "--soak: " + soakRange + "nan"},
        BadCase{{"run", "tick-slow", "--soak", "1e300"}, "--soak: " + soakRange + "1e300"},
        BadCase{{"run", "tick-slow", "--soak", "0.0000001"}, "--soak: " + soakRange + "0.0000001"},
        BadCase{{"run", "tick-slow", "--soak", "-1"}, "--soak: " + soakRange + "-1"},
        BadCase{{"run", "tick-slow", "--command-timeout", "nan"},
                "--command-timeout: " + secondsRange + "nan"},
        BadCase{{"run", "tick-slow", "--command-timeout", "0"}, "--command-timeout: " + secondsRange + "0"},
        BadCase{{"run", "tick-slow", "--restore-grace", "nan"}, "--restore-grace: " + secondsRange + "nan"},
        BadCase{{"run", "tick-slow", "--restore-grace", "inf"}, "--restore-grace: " + secondsRange + "inf"},
        BadCase{{"run", "tick-slow", "--restore-grace", "0x10"}, "--restore-grace: " + secondsRange + "0x10"},
        BadCase{{"run", "tick-slow", "--cycles", "abc"},
                "--cycles: expected a whole number from 0 to 100, got abc"},
        BadCase{{"run", "tick-slow", "--cycles", "2.5"},
                "--cycles: expected a whole number from 0 to 100, got 2.5"},
        BadCase{{"run", "tick-slow", "--cycles", "101"},
                "--cycles: expected a whole number from 0 to 100, got 101"},
        BadCase{{"run", "tick-slow", "-j", "0"}, "--jobs: expected a whole number from 1 to 64, got 0"},
        BadCase{{"run", "tick-slow", "--seed", "-1"}, seedRange + "-1"},
        BadCase{{"run", "tick-slow", "--seed", "12345678901234567890123"},
                seedRange + "12345678901234567890123"},
        BadCase{{"run", "tick-slow", "--seed", "18446744073709551616"}, seedRange + "18446744073709551616"},
        BadCase{{"run", "tick-slow", "--seed", "+7"}, seedRange + "+7"},
        BadCase{{"run", "tick-slow", "--repeat", "0"},
                "--repeat: expected a whole number from 1 to 10000, got 0"},
        BadCase{{"run", "tick-slow", "--no-keep", "--keep-all"},
                "--no-keep and --keep-all do not go together"}));

INSTANTIATE_TEST_SUITE_P(
    Files, DriverCommandLine,
    testing::Values(
        BadCase{{"run", "tick-slow", "--json", "/nonexistent/dir/x.json"},
                "--json: cannot write /nonexistent/dir/x.json: " + noSuchFile},
        BadCase{{"run", "tick-slow", "--junit", "@"},
                "--junit: cannot write @: " + std::string(strerror(EISDIR))},
        BadCase{{"run", "tick-slow", "--results-page", "/dev/null/page.md"},
                "--results-page: cannot write /dev/null/page.md: " + std::string(strerror(ENOTDIR))},
        BadCase{{"run", "tick-slow", "--json", "@/r.json", "--junit", "@/./r.json"},
                "--json and --junit name the same file"},
        BadCase{{"run", "tick-slow", "--expect", "@/expected.txt", "--results-page", "@/expected.txt"},
                "--results-page and --expect name the same file",
                "tick-slow pass\n"},
        BadCase{{"run", "tick-slow", "--expect", "@"},
                "--expect: cannot read @: " + std::string(strerror(EISDIR))},
        BadCase{{"run", "tick-slow", "--expect", "@/missing.txt"},
                "--expect: cannot read @/missing.txt: " + noSuchFile},
        BadCase{{"run", "tick-slow", "--expect", "@/expected.txt"},
                "--expect: @/expected.txt:2: no guest named no-such-guest",
                "# known\nno-such-guest fail it is not there\n"},
        BadCase{{"run", "tick-slow", "--expect", "@/expected.txt"},
                "--expect: @/expected.txt:3: tick-slow is listed already, on line 1",
                "tick-slow pass\npty-echo pass\ntick-slow fail lost\n"},
        // Checked and found writable, the output file is not left behind when the run is
        // then refused for something else.
        BadCase{with(command,
                     {"--json", "@/r.json", "--checkpoint-command", "{nope}", "--restart-command", "true"}),
                "unknown placeholder {nope}"}));

// One row for each way to break K/N: K below 1 (0/2), K above N (3/2), N above 64 (1/65), no slash
// (2) and a negative N (1/-2). The merge rows have no option name in their message because the
// results are plain arguments.
INSTANTIATE_TEST_SUITE_P(
    Shards, DriverCommandLine,
    testing::Values(BadCase{{"run", "tick-slow", "--shard", "0/2"}, "--shard: " + shardRange + "0/2"},
                    BadCase{{"run", "tick-slow", "--shard", "3/2"}, "--shard: " + shardRange + "3/2"},
                    BadCase{{"run", "tick-slow", "--shard", "1/65"}, "--shard: " + shardRange + "1/65"},
                    BadCase{{"run", "tick-slow", "--shard", "2"}, "--shard: " + shardRange + "2"},
                    BadCase{{"run", "tick-slow", "--shard", "1/-2"}, "--shard: " + shardRange + "1/-2"},
                    BadCase{{"merge"}, "name the JSON results to merge"},
                    BadCase{{"merge", "@/missing.json"}, "cannot read @/missing.json: " + noSuchFile}));

// Which placeholders are known depends on the template: {guest} belongs to the launch command and
// is refused in a checkpoint command, while {pid} is the other way round. '{image}' shows that
// single quotes do not hide a placeholder from the check. "exec true" names no known or unknown
// placeholder and is still refused, since it would never start the guest.
INSTANTIATE_TEST_SUITE_P(
    Templates, DriverCommandLine,
    testing::Values(
        BadCase{with(command, {"--checkpoint-command", "kill -STOP {nope}", "--restart-command", "true"}),
                "--checkpoint-command: unknown placeholder {nope} (known here: {pid}, {pids}, "
                "{images}, {workdir}, {cycle}, {cgroup})"},
        BadCase{with(command, {"--checkpoint-command", "true", "--restart-command", "cd '{image}'"}),
                "--restart-command: unknown placeholder {image}"},
        BadCase{with(command, {"--checkpoint-command", "echo {guest}", "--restart-command", "true"}),
                "--checkpoint-command: unknown placeholder {guest}"},
        BadCase{with(command, {"--launch-command", "exec {guest} {pid}", "--checkpoint-command", "true",
                               "--restart-command", "true"}),
                "--launch-command: unknown placeholder {pid} (known here: {guest}, {images}, {workdir})"},
        BadCase{with(command, {"--launch-command", "exec true", "--checkpoint-command", "true",
                               "--restart-command", "true"}),
                "--launch-command needs {guest}"},
        BadCase{{"run", "tick-slow", "--checkpoint-command", "true"},
                "--checkpoint-command is for --checkpointer command (this run's is none)"}));

// Results to run again, as run --json writes them (only what is read of them).
const std::string criuResults =
    R"({"checkpointer": "criu", "cycles": 2, "seed": 1, "guests": [)"
    R"({"name": "tick-slow", "verdict": "fail", "mode": "dump"}, )"
    R"({"name": "pty-echo", "verdict": "not checkpointed", "mode": "lazy-pages"}]})";
// Its only failure names a guest the driver does not have, so the refusal comes from looking up
// the name and not from the checkpointer or the modes.
const std::string missingGuest =
    R"({"checkpointer": "none", "cycles": 0, "seed": 1, "guests": [{"name": "no-such", "verdict": "fail"}]})";

// With criuResults the refusal over two modes names lazy-pages, the mode of a guest that was "not
// checkpointed", so that verdict counts as a failure to run again. The --pre-dumps row gives
// --mode to get past that refusal and reach its own. In the row that also names tick-slow, the
// "{}" only makes the file exist: the clash between the two ways of selecting guests is what is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Selection, DriverCommandLine,
    testing::Values(
        BadCase{{"run", "tick-slow", "--exclude", "nope"},
                "--exclude: no guest named nope (see guest-driver list)"},
        BadCase{{"run", "tick-slow", "tick-fast", "--exclude", "tick-fast,tick-slow"},
                "--exclude leaves out every guest selected: none is left to run"},
        BadCase{{"run", "tick-slow", "--rerun-failures", "@/expected.txt"},
                "give guest names, --all or --rerun-failures, only one of them",
                "{}"},
        BadCase{{"run", "--rerun-failures", "@/missing.json"},
                "--rerun-failures: cannot read @/missing.json: " + noSuchFile},
        BadCase{{"run", "--rerun-failures", "@/expected.txt"},
                "--rerun-failures: @/expected.txt: not JSON",
                "tick-slow fail\n"},
        BadCase{{"run", "--rerun-failures", "@/expected.txt", "--at", "sleep"},
                "--rerun-failures aims each guest at the state it failed in: give no --at",
                criuResults},
        BadCase{{"run", "--rerun-failures", "@/expected.txt", "--checkpointer", "command"},
                "--rerun-failures: @/expected.txt holds results of --checkpointer criu, not command",
                criuResults},
        BadCase{
            {"run", "--rerun-failures", "@/expected.txt"},
            "--rerun-failures: @/expected.txt holds failures in modes dump and lazy-pages: give --mode to "
            "run one's again",
            criuResults},
        BadCase{{"run", "--rerun-failures", "@/expected.txt", "--mode", "lazy-pages", "--pre-dumps", "3"},
                "--pre-dumps is for --mode pre-dump (this run's is lazy-pages)",
                criuResults},
        BadCase{{"run", "--rerun-failures", "@/expected.txt"},
                "--rerun-failures: @/expected.txt names no-such, which is no guest (see guest-driver list)",
                missingGuest}));

// The first row leaves the checkpointer at none, so the option is refused whatever its value; the
// others choose criu to have the value judged. They cover options the adapter sets itself, in long
// and short form, then a value missing or not wanted, and last words that are not known options. A
// value must be in the same word because --criu-option is followed by a single word.
INSTANTIATE_TEST_SUITE_P(
    CriuOptions, DriverCommandLine,
    testing::Values(
        BadCase{{"run", "tick-slow", "--criu-option", "--tcp-established"},
                "--criu-option is for --checkpointer criu (this run's is none)"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "--leave-running"},
                "--criu-option: --leave-running is the criu adapter's own: --mode leave-running"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "-D"},
                "--criu-option: -D is the criu adapter's own: each cycle's images go to a directory "
                "of the adapter's"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "--no-display-stats"},
                "--criu-option: --no-display-stats is the criu adapter's own"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "--timeout"},
                "--criu-option: --timeout needs a value in the same word: --timeout=VALUE"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "--link-remap=1"},
                "--criu-option: --link-remap takes no value"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "--frobnicate"},
                "--criu-option: --frobnicate is not a criu option the driver knows where to give"},
        BadCase{{"run", "tick-slow", "--checkpointer", "criu", "--criu-option", "tcp-established"},
                "--criu-option: tcp-established is not a criu option the driver knows"}));

class DriverVersion : public DriverTest {};

TEST_F(DriverVersion, IsPrinted) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-cli");
  Guest& driver = startDriver({"--version"}, scratch.path);
  auto status = driver.waitForExit(30s);
  driver.readFor(50ms);
  ASSERT_EQ(status, ExitStatus::exitedWith(0));
  // Compared whole, so nothing else may be printed on standard output. The macro is joined to the
  // literals around it and so must itself be a string literal.
  EXPECT_EQ(driver.output(), "guest-driver " DRIVER_VERSION "\n");
}

// Cycles asked of a checkpointer that takes no checkpoints are said, at the start, not to
// be used; the run goes on natively, as scripts/main.sh's fallback relies on. Not asked
// for, nothing is said.
class DriverCycles : public DriverTest {};

TEST_F(DriverCycles, UnusedByCheckpointerNoneAreSaidToBe) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-cli");
  Guest& asked = startDriver({"run", "tick-fast", "--checkpointer", "none", "--cycles", "3"}, scratch.path);
  // Given no checkpointer, this run also has none, as the refusals above say ("this run's is
  // none"), so --cycles is the difference that matters between the two.
  Guest& plain = startDriver({"run", "tick-fast"}, scratch.path);
  // Both drivers were started before either is awaited, so they run side by side on one scratch
  // directory.
  for (Guest* driver : {&asked, &plain}) ASSERT_EQ(driver->waitForExit(60s), ExitStatus::exitedWith(0));
  asked.readFor(50ms);
  plain.readFor(50ms);
  // The newline in front and the "PASS " behind fix the place as well as the words: a line of its
  // own, directly before a verdict.
  const std::string said =
      "\n--cycles 3 is not used: checkpointer none takes no checkpoints (the guests run natively)\nPASS ";
  EXPECT_NE(asked.output().find(said), std::string::npos) << "not said before the verdicts";
  EXPECT_EQ(plain.output().find("is not used"), std::string::npos);
}

// A file that passes the check but cannot be written at the end (a full device) fails
// the run, with the reason.
class DriverReports : public DriverTest {};

TEST_F(DriverReports, SayWhyTheyCouldNotBeWritten) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-cli");
  // /dev/full can be opened for writing but fails each write with ENOSPC, so the check at the
  // start passes and the error comes only when the report is written.
  Guest& driver = startDriver({"run", "tick-fast", "--json", "/dev/full"}, scratch.path);
  auto status = driver.waitForExit(60s);
  driver.readFor(50ms);
  // Status 1 is a run that failed, as opposed to the 2 of a command line that was refused.
  ASSERT_EQ(status, ExitStatus::exitedWith(1));
  std::string error = "cannot write /dev/full: " + std::string(strerror(ENOSPC));
  EXPECT_NE(driver.errors().find(error), std::string::npos) << "no \"" << error << "\" on its error channel";
}

// Placeholders written bare, inside double quotes, inside single quotes and inside a
// command substitution within double quotes all stand for the same one word, even when
// the path holds spaces, quotes and a dollar sign.
class DriverTemplates : public DriverTest {};

TEST_F(DriverTemplates, PlaceholdersAreOneWordWhereverTheyStand) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-cli");
  // The single quote, the double quotes, the spaces and the dollar sign each break a different
  // naive way of quoting, and an expanded $HOME would show up as another path.
  auto tmp = scratch.path / "it's a \"$HOME\" dir";
  std::filesystem::create_directory(tmp);
  // Kept outside tmp: its path is put into the command unquoted, and the file must not count as
  // something the run left in tmp.
  auto words = scratch.path / "words";
  // printf repeats its format for each argument, so every word the shell makes becomes one line.
  // The seven arguments give seven lines; a path split at its spaces would give more.
  std::string print =
      "printf '%s\\n' {images} \"{images}\" '{images}' \"$(printf %s \"{images}\")\" "
      "\"{images}/x\" {workdir} \"{workdir}\" >> " +
      words.string();
  // One cycle only, because the words are appended with >> and a second checkpoint would add seven
  // more lines. Stopping and continuing the processes takes the place of a real checkpoint and
  // restart.
  Guest& driver =
      startDriver({"run", "tick-slow", "--checkpointer", "command", "--cycles", "1", "--checkpoint-command",
                   print + " && kill -STOP {pids}", "--restart-command", "kill -CONT {pids}"},
                  tmp);
  auto status = driver.waitForExit(60s);
  ASSERT_EQ(status, ExitStatus::exitedWith(0));
  std::ifstream in(words);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Must stop the test when it fails, since the lines are indexed up to 6 below.
  ASSERT_EQ(lines.size(), 7u) << "each placeholder must be one word, one line each";
  const std::string& images = lines[0];
  // The slash at the end asks for a path below tmp, so tmp itself or a neighbour whose name starts
  // the same does not pass.
  EXPECT_TRUE(images.starts_with(tmp.string() + "/")) << images << " is not in " << tmp;
  EXPECT_EQ(lines[1], images) << "written \"{images}\"";
  EXPECT_EQ(lines[2], images) << "written '{images}'";
  EXPECT_EQ(lines[3], images) << "written \"$(printf %s \"{images}\")\"";
  EXPECT_EQ(lines[4], images + "/x") << "written \"{images}/x\"";
  EXPECT_TRUE(lines[5].starts_with(tmp.string() + "/")) << lines[5] << " is not in " << tmp;
  EXPECT_EQ(lines[6], lines[5]) << "written \"{workdir}\"";
  EXPECT_TRUE(leftIn(tmp).empty()) << "the run left something behind";
}

}  // namespace
