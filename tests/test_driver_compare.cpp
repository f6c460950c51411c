// Two results files compared: which verdict is fixed, broken, still failing (for the same
// reason or another) or still passing, keyed on guest, mode, state and fault; what is
// only in one, or not available in one; the facts that differ; and the command's exit
// status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#ifndef NO_DRIVER
#include <fstream>
#include <nlohmann/json.hpp>

#include "compare.hpp"
#include "owned_dir.hpp"

namespace {

using driver::Change;
using nlohmann::json;

// A guest's verdict as `run --json` writes it, with more of its members where given.
json guest(const std::string& name, const std::string& verdict, const std::string& reason = "",
           json more = json::object()) {
  // `name`, `verdict` and `reason` are always present, so a passing guest carries an empty reason
  // instead of lacking one.
  json g = {{"name", name}, {"verdict", verdict}, {"reason", reason}};
  // Members in `more` replace base members of the same name; it has to be a JSON object, since
  // `update` throws on anything else but null.
  g.update(more);
  return g;
}

// The baseline that `results` puts in each document. Two documents built without a `platform` of
// their own therefore agree on it, and a test that wants a difference copies this and changes the
// copy.
const json platform = {{"kernel", "6.1.0-18-amd64 #1 SMP"},
                       {"processors", {{"online", 8}, {"usable", 8}}},
                       {"hypervisor", true},
                       {"criu", "4.1.1"},
                       {"breakpoints", "fire"},
                       {"probe", {{"dumpMs", 90}, {"restoreMs", 80}}}};

// The results of one run in criu's dump mode, with more members where given.
json results(json guests, json more = json::object()) {
  json doc = {{"date", "2026-01-01T00:00:00Z"},
              {"driverVersion", "0.1.0"},
              {"checkpointer", "criu"},
              {"checkpointerVersion", "4.1.1"},
              {"mode", "dump"},
              {"cycles", 2},
              {"seed", 42},
              {"command", {"guest-driver", "run", "--all"}},
              {"platform", platform},
              {"guests", std::move(guests)}};
  // The update is shallow: a top-level member in `more` replaces the old one whole. Passing only
  // `{"platform", {{"criu", "4.2.1"}}}` would drop the kernel and processors, which is why the
  // tests pass a full copy with one member changed.
  doc.update(more);
  return doc;
}

// The results of runs in several modes merged: each run's mode and, where it could not be
// made, why; each guest in mode dump unless it says another.
json merged(json guests, const std::vector<std::pair<std::string, std::string>>& runs) {
  // The loop needs a reference: on a copy, the mode set below would be lost before the guests go
  // into the document.
  for (auto& g : guests) {
    if (!g.contains("mode")) g["mode"] = "dump";
  }
  // An explicit array, so that no runs at all gives `[]`; a default `json` would stay null until
  // something was pushed.
  json list = json::array();
  for (const auto& [mode, unavailable] : runs) {
    json run = {{"mode", mode}, {"command", json::array()}, {"seed", 42}, {"cycles", 2}};
    // The member is left out, not written empty, for a run that was made: `{"dump", ""}` gives a
    // run with no `unavailable` at all.
    if (!unavailable.empty()) run["unavailable"] = unavailable;
    list.push_back(run);
  }
  json doc = results(std::move(guests), {{"runs", list}});
  // `results` puts "dump" at the top level. Here the mode belongs to each run and each guest
  // instead, so the single one has to go.
  doc.erase("mode");
  return doc;
}

// Only the fixed part of the reason. Cases append the quoted bytes and times themselves, so two
// reasons can share this text and differ in nothing but details.
const std::string nul = "a NUL byte arrived as data where an echo was due after the restore: ";
const std::string noTrackMem =
    "criu mode pre-dump is not available: this kernel does not track memory changes";
const std::string hangs = "checkpointer criu cannot be used here: criu dump stalled: Waiting for 3 to trap";
// The doubled braces matter: the outer list holds one name-and-value pair and so becomes an
// object. With single braces this would be an array of two strings, and `guest` would throw when
// merging it.
const json known = {{"known", "the bytes in flight"}};
// Given to a guest, this stops `merged` from filling in "dump". In a plain `results` document it
// overrides the document's own mode for that guest, which the KeyedOnModeStateAndFault case relies
// on.
const json leaveRunning = {{"mode", "leave-running"}};

// One comparison and all that is expected of it. `before` is passed as the old results and `after`
// as the new, so swapping them turns the Broken case into the Fixed one.
struct CompareCase {
  // Also the suffix of the generated test's name, so it must be unique among the cases and hold
  // only letters, digits and underscores, as GoogleTest requires.
  std::string name;
  json before;
  json after;
  // Each row as "KEY: CHANGE", in the comparison's order.
  std::vector<std::string> rows;
  // Not the opposite of `unchanged`: a guest that was fixed, or is found in only one file, leaves
  // both false.
  bool broke;
  bool unchanged;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `CompareCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.name; }

// Turns each row into one string, such as "tick-slow, dump at sleep: broken", and keeps the order.
// Comparing the vectors thus checks key, change and position at once, and a failure prints
// readable text.
std::vector<std::string> rowsOf(const driver::Comparison& comparison) {
  std::vector<std::string> rows;
  for (const auto& row : comparison.rows)
    rows.push_back(driver::keyName(row.key) + ": " + driver::changeName(row.change));
  return rows;
}

class Compare : public testing::TestWithParam<CompareCase> {};

// The checks are EXPECT, not ASSERT, so a wrong row list does not hide a wrong `broke()` or
// `unchanged()` for the same case.
TEST_P(Compare, SaysHowEachVerdictChanged) {
  const auto& c = GetParam();
  auto comparison = driver::compare(c.before, c.after);
  EXPECT_EQ(rowsOf(comparison), c.rows);
  EXPECT_EQ(comparison.broke(), c.broke) << "broke()";
  EXPECT_EQ(comparison.unchanged(), c.unchanged) << "unchanged()";
}

// `json::array` is spelled out so that a single guest is clearly a list of one and not a copy of
// the guest object.
const json pass = json::array({guest("tick-slow", "pass")});

// The order of the expected rows is part of the contract. Guests come as they first appear, old
// file before new: tick-slow, tick-fast, then pty-echo in OnlyInOne. One guest's rows stay
// together: in KeyedOnModeStateAndFault the new file lists fault 130 first, yet the plain dump row
// precedes it, followed by the one at sleep and then leave-running. A failing guest found only in
// the new file does not count as broken, as OnlyInOne shows with pty-echo.
INSTANTIATE_TEST_SUITE_P(
    Changes, Compare,
    testing::Values(
        CompareCase{
            "StillPassing", results(pass), results(pass), {"tick-slow, dump: still passing"}, false, true},
        CompareCase{"Broken",
                    results(pass),
                    results({guest("tick-slow", "fail", "count went from 7 to 3 after the restore")}),
                    {"tick-slow, dump: broken"},
                    true,
                    false},
        CompareCase{"Fixed",
                    results({guest("tick-slow", "fail", "count went from 7 to 3 after the restore")}),
                    results(pass),
                    {"tick-slow, dump: fixed"},
                    false,
                    false},
        // Numbers and quoted bytes are details of one reason.
        CompareCase{"SameReasonOtherDetails",
                    results({guest("pty-echo", "fail", nul + "\"\\x00B\" (0.1 s after restore 1)", known)}),
                    results({guest("pty-echo", "fail", nul + "\"\\x00C\" (0.3 s after restore 2)", known)}),
                    {"pty-echo, dump: still failing, for the same reason"},
                    false,
                    true},
        CompareCase{"AnotherReason",
                    results({guest("pty-echo", "fail", nul + "\"\\x00B\"", known)}),
                    results({guest("pty-echo", "fail", "restart 1 failed: Unable to open dev/ptmx", known)}),
                    {"pty-echo, dump: still failing, for another reason"},
                    false,
                    false},
        // Whether a list knew of it says nothing of what the checkpointer did.
        CompareCase{"KnownNoLonger",
                    results({guest("pty-echo", "fail", nul + "\"\\x00B\"", known)}),
                    results({guest("pty-echo", "fail", nul + "\"\\x00B\"")}),
                    {"pty-echo, dump: still failing, for the same reason"},
                    false,
                    true},
        CompareCase{
            "NotCheckpointedIsNoFailure",
            results({guest("ckpt-request", "not checkpointed", "not checkpointed: it ended after 0.1 s")}),
            results({guest("ckpt-request", "fail", "not checkpointed: it ended after 0.1 s")}),
            {"ckpt-request, dump: still failing, for another reason"},
            false,
            false},
        CompareCase{"NotReachedIsBroken",
                    results({guest("tick-slow", "pass", "", {{"at", "sleep"}})}),
                    results({guest("tick-slow", "not reached", "never in nanosleep", {{"at", "sleep"}})}),
                    {"tick-slow, dump at sleep: broken"},
                    true,
                    false},
        CompareCase{
            "OnlyInOne",
            results({guest("tick-slow", "pass"), guest("tick-fast", "pass")}),
            results({guest("tick-slow", "pass"), guest("pty-echo", "fail", nul)}),
            {"tick-slow, dump: still passing", "tick-fast, dump: only in old", "pty-echo, dump: only in new"},
            false,
            false},
        // Each guest is keyed on its mode, state and fault too; no fault is fault none.
        CompareCase{"KeyedOnModeStateAndFault",
                    results({guest("tick-slow", "pass", "", {{"fault", nullptr}}),
                             guest("tick-slow", "pass", "", {{"at", "sleep"}})}),
                    results({guest("tick-slow", "pass", "", {{"fault", 130}}), guest("tick-slow", "pass"),
                             guest("tick-slow", "fail", "count stopped", leaveRunning),
                             guest("tick-slow", "pass", "", {{"at", "sleep"}})}),
                    {"tick-slow, dump: still passing", "tick-slow, dump with fault 130: only in new",
                     "tick-slow, dump at sleep: still passing", "tick-slow, leave-running: only in new"},
                    false,
                    false},
        // A run that could not be made has no guests: each of the other file's is not
        // available there, and nothing broke.
        CompareCase{"NotAvailableInOld",
                    results(json::array(), {{"unavailable", hangs}}),
                    results({guest("tick-slow", "pass"), guest("pty-echo", "fail", nul, known)}),
                    {"tick-slow, dump: not available in one", "pty-echo, dump: not available in one"},
                    false,
                    false},
        CompareCase{"NotAvailableInNew",
                    results(pass),
                    results(json::array(), {{"unavailable", hangs}}),
                    {"tick-slow, dump: not available in one"},
                    false,
                    false},
        CompareCase{"MergedRunsNotAvailableInEither",
                    merged({guest("tick-slow", "pass"), guest("tick-slow", "pass", "", leaveRunning)},
                           {{"dump", ""}, {"pre-dump", noTrackMem}, {"leave-running", ""}}),
                    merged({guest("tick-slow", "pass"), guest("tick-slow", "pass", "", leaveRunning)},
                           {{"dump", ""}, {"pre-dump", noTrackMem}, {"leave-running", ""}}),
                    {"tick-slow, dump: still passing", "tick-slow, leave-running: still passing"},
                    false,
                    true},
        CompareCase{"MergedRunNoLongerAvailable",
                    merged({guest("tick-slow", "pass"), guest("tick-slow", "pass", "", leaveRunning)},
                           {{"dump", ""}, {"leave-running", ""}}),
                    merged({guest("tick-slow", "pass")}, {{"dump", ""}, {"leave-running", hangs}}),
                    {"tick-slow, dump: still passing", "tick-slow, leave-running: not available in one"},
                    false,
                    false}),
    [](const auto& info) { return info.param.name; });

// A file compared with itself: no change, whatever it holds.
TEST(CompareItself, ReportsNoChange) {
  // Five guests with five different keys: pty-echo and tick-slow appear twice, but one of each
  // pair has a state or a fault. The verdicts fail, not checkpointed and not reached all count as
  // failing, which gives the 3 still failing and 2 still passing expected below. The pre-dump run
  // has no guests and is counted as the 1 run not available in either.
  json doc = merged({guest("tick-slow", "pass"), guest("pty-echo", "fail", nul + "\"\\x00B\"", known),
                     guest("ckpt-request", "not checkpointed", "it ended after 0.1 s"),
                     guest("pty-echo", "not reached", "never in read", {{"at", "read"}}),
                     guest("tick-slow", "pass", "", {{"fault", 130}})},
                    {{"dump", ""}, {"pre-dump", noTrackMem}});
  auto comparison = driver::compare(doc, doc);
  EXPECT_TRUE(comparison.unchanged());
  EXPECT_FALSE(comparison.broke());
  // The fact's name is streamed into the message, since a bare failed EXPECT_FALSE in a loop would
  // not tell which fact differed.
  for (const auto& fact : comparison.facts) EXPECT_FALSE(fact.differs) << fact.name;
  auto text = driver::comparisonText(comparison);
  EXPECT_THAT(text,
              testing::HasSubstr("no differences in checkpointer, platform, cycles, seed, date or driver\n"));
  // The leading newline in the expected ending pins the summary to a line of its own, and EndsWith
  // leaves no room for text after it.
  EXPECT_THAT(text, testing::EndsWith("\nno change in the verdicts: 3 still failing for the same reason, 2 "
                                      "still passing, 1 run(s) not available "
                                      "in either\n"));
  EXPECT_THAT(driver::comparisonMarkdown(comparison), testing::HasSubstr("They differ in none of these."));
}

// The facts at the top: those that differ, the platform's probe times being no
// difference.
TEST(CompareFacts, ShowWhatDiffersAtTheTop) {
  // Only the probe times move, from 90 and 80 ms to 400 and 300 ms, so any difference reported for
  // this copy could come from them alone.
  json slower = platform;
  slower["probe"] = {{"dumpMs", 400}, {"restoreMs", 300}};
  // Changes one member and adds one the baseline does not have, `criuRelease`, which the text is
  // expected to show after the version as "criu 4.2.1 of Debian GNU/Linux forky".
  json other = platform;
  other["criu"] = "4.2.1";
  other["criuRelease"] = "Debian GNU/Linux forky";
  auto factsDiffering = [](const json& before, const json& after) {
    std::vector<std::string> names;
    // The loop runs over a data member of a temporary, which keeps the whole comparison alive
    // until the loop ends. Behind an accessor returning a reference it would be destroyed too
    // early before C++23.
    for (const auto& fact : driver::compare(before, after).facts) {
      if (fact.differs) names.push_back(fact.name);
    }
    return names;
  };
  EXPECT_THAT(factsDiffering(results(pass), results(pass, {{"platform", slower}})), testing::IsEmpty());
  // ElementsAre checks order as well as content, so the facts must come in this sequence and not
  // in that of the JSON members. The checkpointer fact covers name and version together: only the
  // version changes here. `driverVersion` is left alone, so the driver is not listed.
  EXPECT_THAT(factsDiffering(results(pass), results(pass, {{"platform", other},
                                                           {"checkpointerVersion", "4.2.1"},
                                                           {"seed", 7},
                                                           {"cycles", 3},
                                                           {"date", "2026-02-01T00:00:00Z"}})),
              testing::ElementsAre("checkpointer", "platform", "cycles", "seed", "date"));
  auto text = driver::comparisonText(
      driver::compare(results(pass), results(pass, {{"platform", other}, {"checkpointerVersion", "4.2.1"}})));
  // The kernel string "6.1.0-18-amd64 #1 SMP" is expected split, with the part after the release
  // in parentheses.
  EXPECT_THAT(text,
              testing::StartsWith("differences:\n  checkpointer:\n    old: criu 4.1.1\n    new: criu 4.2.1\n"
                                  "  platform:\n    old: kernel 6.1.0-18-amd64 (#1 SMP), "));
  // "8 of 8" is made from the usable and online counts, and "under a hypervisor" from the
  // `hypervisor` flag being true.
  EXPECT_THAT(text,
              testing::HasSubstr("    new: kernel 6.1.0-18-amd64 (#1 SMP), 8 of 8 processors usable, under a "
                                 "hypervisor, criu 4.2.1 of Debian GNU/Linux forky, "));
  // Facts that agree share one line. Checkpointer and platform differ here, so that line begins
  // with the cycles.
  EXPECT_THAT(text, testing::HasSubstr("\nthe same in both: cycles 2, seed 42, date 2026-01-01T00:00:00Z"));
}

// What the text says of each change: the broken first, both reasons where they differ,
// what a run could not do with its reason.
TEST(CompareText, TellsEachChangeTheBrokenFirst) {
  // The old side is a plain document with one mode at its top level, the new side a merged one
  // with a list of runs. The two shapes must be comparable, the plain one counting as a single
  // dump run.
  auto comparison = driver::compare(
      results({guest("tick-slow", "pass"), guest("pty-echo", "fail", nul + "\"\\x00B\"", known),
               guest("maps-scan", "fail", "the descriptor comes back unshared")}),
      merged({guest("tick-slow", "fail", "count went from 7 to 3 after the restore"),
              guest("pty-echo", "fail", "restart 1 failed: Unable to open dev/ptmx"),
              guest("maps-scan", "pass")},
             {{"dump", ""}, {"pre-dump", noTrackMem}}));
  auto text = driver::comparisonText(comparison);
  // The pre-dump run exists on one side only and has no guests, so it appears in this list of runs
  // but yields no row: the totals below still say "0 not available in one".
  EXPECT_THAT(text,
              testing::HasSubstr("\nruns:\n  dump: made in both\n  pre-dump: only in new, not available: " +
                                 noTrackMem + "\n"));
  // Groups follow the kind of change, not the input: maps-scan comes last in both files but is
  // printed before pty-echo, because fixed precedes still failing. The group still passing is only
  // a count. The one failure for another reason is counted within "1 still failing", not beside
  // it.
  const std::string changes =
      "\nbroken (1):\n  tick-slow, dump: pass -> fail: count went from 7 to 3 after the restore\n"
      "\nfixed (1):\n  maps-scan, dump: fail -> pass; it failed: the descriptor comes back unshared\n"
      "\nstill failing, for another reason (1):\n  pty-echo, dump: fail (known) -> fail\n"
      "    old: " +
      nul +
      "\"\\x00B\"\n"
      "    new: restart 1 failed: Unable to open dev/ptmx\n"
      "\nstill passing: 0\n"
      "\n1 broken, 1 fixed, 1 still failing (1 for another reason), 0 still passing, 0 not available in one, "
      "0 "
      "only in old, 0 only in new\n";
  // Matching the whole tail, not fragments, also catches an extra group or a changed order of
  // groups.
  EXPECT_THAT(text, testing::EndsWith(changes));
}

// The page: a table of the facts, one of the runs, one row per change, and the verdicts
// still passing by column; reasons escaped for their cells. A run that could not be made
// tells the checkpointer's version in its platform only.
TEST(CompareMarkdown, TabulatesTheChanges) {
  json hung = results(json::array(), {{"unavailable", hangs}});
  // With the top-level version gone, the "criu 4.1.1" expected in the table can only come from the
  // `criu` member of the platform.
  hung.erase("checkpointerVersion");
  // The new file says 4.2.1 at the top level while its platform still says 4.1.1. The table must
  // show 4.2.1, so the top-level version wins where there is one, and the platforms stay equal,
  // which leaves the checkpointer as the only differing fact.
  auto comparison = driver::compare(
      hung, results({guest("tick-slow", "pass"), guest("pty-echo", "fail", nul + "\"|\"", known)},
                    {{"checkpointerVersion", "4.2.1"}}));
  auto page = driver::comparisonMarkdown(comparison);
  EXPECT_THAT(page, testing::HasSubstr("| checkpointer | criu 4.1.1 | criu 4.2.1 |\n"));
  EXPECT_THAT(page, testing::HasSubstr("\nThey differ in: checkpointer.\n"));
  EXPECT_THAT(page, testing::HasSubstr("| dump | not available: " + hangs + " | made |\n"));
  // A bare `|` would end the table cell, so the reason's `"|"` must arrive as `"\|"`. The guest
  // itself is listed as not available in one, even though its new verdict is a failure.
  EXPECT_THAT(page,
              testing::HasSubstr("| pty-echo | dump | not available in one | not available | fail (known): " +
                                 nul + "\"\\|\" |\n"));
  EXPECT_THAT(page,
              testing::HasSubstr("| tick-slow | dump | not available in one | not available | pass |\n"));
}

// The command: 0 without a break, 1 with one, 2 for input it cannot use; the page written
// where asked, never over an input.
class CompareFiles : public testing::Test {
 protected:
  // The stream is a temporary destroyed at the end of its statement, so the text is flushed and
  // the file closed before the path is handed to a command that reads it.
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // The command's status, and what it said on standard error.
  std::pair<int, std::string> run(const std::string& before, const std::string& after,
                                  const std::string& markdown = "") {
    // GoogleTest allows one capture per stream at a time, so both must be taken back after the
    // call before `run` can be used again. The command's own output also stays out of the test
    // log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = driver::compareFiles(before, after, markdown);
    // Kept in the fixture, as the return value carries only the status and standard error. The
    // next `run` overwrites it, so check it first.
    output = testing::internal::GetCapturedStdout();
    return {status, testing::internal::GetCapturedStderr()};
  }
  // GoogleTest builds a new fixture object for each test, so the tests do not share this directory
  // and may reuse file names.
  suite::OwnedDir dir = suite::makeOwnedTempDir("compare-test");
  std::string output;
};

TEST_F(CompareFiles, ExitsOneOnlyWhenSomethingBroke) {
  auto passing = write("pass.json", results(pass).dump());
  auto failing = write("fail.json", results({guest("tick-slow", "fail", "count went from 7 to 3")}).dump());
  auto page = (dir.path() / "page.md").string();
  // One guest goes from pass to fail, which is the break that makes the status 1.
  EXPECT_EQ(run(passing, failing, page).first, 1);
  EXPECT_THAT(output, testing::StartsWith("old: " + passing + "\nnew: " + failing + "\n"));
  EXPECT_THAT(output, testing::HasSubstr("\nbroken (1):\n"));
  std::ifstream in(page);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text,
              testing::StartsWith("Old: `" + passing + "`; new: `" + failing + "`.\n\n## The two results\n"));
  // The same files the other way round are a fix, and below a failing file against itself is no
  // change. Both give 0: the status tells whether something got worse, not whether anything fails.
  EXPECT_EQ(run(failing, passing).first, 0);
  EXPECT_EQ(run(failing, failing).first, 0);
}

// The page ends with a chart of both files' times beside it, each release a bar of its
// own per guest, drawn by gnuplot.
TEST_F(CompareFiles, ChartsBothFilesTimesBesideThePage) {
  // The chart needs this program, so the test is skipped where it is missing or not executable.
  // GTEST_SKIP returns from the test at once.
  if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "no gnuplot (scripts/setup.sh installs it)";
  // Writes results for one passing guest with a single checkpoint cycle, so the mean the chart
  // draws for it is simply the times given: 40 and 55 ms for the old file, 30 and 45 for the new.
  auto timed = [&](const char* file, double dump, double restore) {
    json cycle = {{"cycle", 1}, {"momentMs", 900}, {"dumpMs", dump}, {"restoreMs", restore}};
    return write(file,
                 results({guest("tick-slow", "pass", "", {{"checkpoints", json::array({cycle})}})}).dump());
  };
  // The chart's name comes from the page's: releases.md gives releases-times.svg in the same
  // directory. The page links to it by bare file name, so the two have to be moved together.
  auto page = (dir.path() / "releases.md").string();
  EXPECT_EQ(run(timed("old.json", 40, 55), timed("new.json", 30, 45), page).first, 0);
  std::ifstream in(page);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text,
              testing::HasSubstr("\n## Dump and restore times\n\n![The dump and restore times per guest and "
                                 "mode, each the mean of its cycles](releases-times.svg)\n"));
  std::ifstream chart(dir.path() / "releases-times.svg");
  std::string svg((std::istreambuf_iterator<char>(chart)), std::istreambuf_iterator<char>());
  // The angle brackets make each string match the whole text of an SVG element, so "dump, old"
  // inside a longer label would not do. Two times for two files make four series, and the fifth
  // string is the guest's label.
  for (const char* series : {">dump, old<", ">dump, new<", ">restore, old<", ">restore, new<", ">tick-slow<"})
    EXPECT_THAT(svg, testing::HasSubstr(series));
}

// The valid file is always the new side; the cases vary the old file or the page's path.
TEST_F(CompareFiles, RefusesInputItCannotUse) {
  auto good = write("good.json", results(pass).dump());
  // `error` is only a part of the expected message, which lets a case leave out the temporary
  // directory or the system's own wording.
  struct Case {
    std::string before;
    std::string markdown;
    std::string error;
  };
  // The first five cases fail on the old file: absent, cut-off JSON, JSON of another shape, two
  // verdicts under one key, and a fault that is an array. The last two have valid inputs and fail
  // on the page alone, once because its path is an input and once because its directory was never
  // created.
  const Case cases[] = {
      {(dir.path() / "missing.json").string(), "",
       "cannot read " + (dir.path() / "missing.json").string() + ": No such file or directory"},
      {write("text.json", "{\"guests\": ["), "", "text.json: not JSON"},
      {write("other.json", "{\"name\": 1}"), "", "other.json: not the results of a guest-driver run"},
      {write("twice.json", results({guest("tick-slow", "pass"), guest("tick-slow", "fail", "x")}).dump()), "",
       "the old results: it holds the verdict of tick-slow, dump twice"},
      {write("fault.json", results({guest("tick-slow", "pass", "", {{"fault", json::array()}})}).dump()), "",
       "guest tick-slow's \"fault\" is neither a number nor a name"},
      {good, good, "--markdown " + good + " would overwrite the results it compares"},
      {good, (dir.path() / "no-such-dir" / "page.md").string(), "cannot write "},
  };
  for (const auto& c : cases) {
    // Standard error is checked along with the status, since 2 is shared by all these refusals and
    // would not show that the right one was hit.
    auto [status, errors] = run(c.before, good, c.markdown);
    // The expected message names the case on failure, and EXPECT lets the remaining cases run.
    EXPECT_EQ(status, 2) << c.error;
    EXPECT_THAT(errors, testing::HasSubstr(c.error));
  }
}

}  // namespace
#endif
