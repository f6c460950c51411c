// The reports: whatever bytes a guest or a checkpointer gave, the JSON is valid UTF-8
// that parses, the JUnit file carries no byte that is not UTF-8 nor a control character
// XML refuses, and the pieces cut from long texts end and start on whole characters;
// results of runs in several modes merge into one, each keeping its mode, through JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "report.hpp"
#include "text.hpp"

namespace {

struct Cut {
  const char* name;
  std::string text;
  std::size_t max;
  std::string head;  // headOf(text, max)
  std::string tail;  // tailOf(text, max)
};
void PrintTo(const Cut& c, std::ostream* out) { *out << c.name; }

class TextCut : public testing::TestWithParam<Cut> {};

TEST_P(TextCut, KeepsWholeCharacters) {
  EXPECT_EQ(driver::headOf(GetParam().text, GetParam().max), GetParam().head);
  EXPECT_EQ(driver::tailOf(GetParam().text, GetParam().max), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextCut,
    testing::Values(Cut{"Short", "abc", 5, "abc", "abc"}, Cut{"Ascii", "abcdef", 3, "abc", "def"},
                    // "é" is 2 bytes, "€" 3, "😀" 4.
                    Cut{"InsideTwoBytes",
                        "a\xc3\xa9"
                        "b",
                        2, "a", "b"},
                    Cut{"InsideThreeBytes", "\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac", "\xe2\x82\xac"},
                    Cut{"InsideFourBytes", "x\xf0\x9f\x98\x80y", 3, "x", "y"},
                    Cut{"OnABoundary", "\xc3\xa9\xc3\xa9", 2, "\xc3\xa9", "\xc3\xa9"},
                    // Not UTF-8 to begin with: cut where asked.
                    Cut{"StrayContinuationBytes", "\x80\x80\x80\x80\x80\x80", 2, "\x80\x80", "\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Escape {
  const char* name;
  std::string text;
  std::string escaped;
};
void PrintTo(const Escape& e, std::ostream* out) { *out << e.name; }

class Utf8Escape : public testing::TestWithParam<Escape> {};

TEST_P(Utf8Escape, EscapesOnlyWhatIsNotUtf8) {
  EXPECT_EQ(driver::escapeInvalidUtf8(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Utf8Escape,
                         testing::Values(Escape{"Text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                                "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                                         Escape{"StrayBytes",
                                                "a\xff\xfe"
                                                "b",
                                                "a\\xff\\xfe"
                                                "b"},
                                         Escape{"CutCharacter", "ab\xe2\x82", "ab\\xe2\\x82"},
                                         Escape{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
                                         Escape{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                                         Escape{"AboveTheLast", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether `text` is UTF-8 throughout, with no control character but tab and newline.
bool xmlSafe(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t size = driver::utf8CharAt(rest);
    if (size == 0) return false;
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (size == 1 && c < 32 && c != '\t' && c != '\n') return false;
    rest.remove_prefix(size);
  }
  return true;
}

// Every text of a result holding bytes that are not UTF-8, a control character and a
// character cut in two: neither report throws, and both carry the bytes escaped.
TEST(Reports, CarryAnyBytes) {
  const std::string bytes = "bad \xff\xfe \x01 cut \xe2\x82 line\r";
  driver::GuestResult r;
  r.name = "tick-slow";
  r.reason = "checkpoint 1 failed: " + bytes;
  r.errors = std::string(5000, 'e') + bytes;
  r.outputTail = std::string(3000, 'o') + bytes;
  r.kept = "/tmp/" + bytes;
  driver::RunInfo info{"command " + bytes, 1, 7};
  std::string json;
  ASSERT_NO_THROW(json = driver::toJson(info, {r}));
  auto doc = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json;
  EXPECT_EQ(doc["guests"][0]["reason"], "checkpoint 1 failed: bad \\xff\\xfe \x01 cut \\xe2\\x82 line\r");
  EXPECT_TRUE(doc["guests"][0]["errors"].get<std::string>().ends_with(
      "eeeebad \\xff\\xfe \\x01 cut \\xe2\\x82 line\\x0d"))
      << doc["guests"][0]["errors"];
  std::string xml;
  ASSERT_NO_THROW(xml = driver::toJunit(info, {r}));
  EXPECT_TRUE(xmlSafe(xml)) << xml;
  // A carriage return is one that XML allows, as a character reference a parser keeps.
  EXPECT_NE(xml.find("message=\"checkpoint 1 failed: bad \\xff\\xfe \\x01 cut \\xe2\\x82 line&#13;\""),
            std::string::npos)
      << xml;
  std::string page = driver::toMarkdown({"command", 1, 7}, {r}, {});
  EXPECT_EQ(driver::escapeInvalidUtf8(page), page) << "the results page is not UTF-8";
}

driver::RunResults modeRun(const std::string& mode, std::vector<std::string> guests,
                           const std::string& unavailable = "") {
  driver::RunResults run;
  run.info = {.checkpointer = "criu", .cycles = 2, .seed = 5, .mode = mode};
  if (unavailable.empty()) run.info.checkpointerVersion = "4.1.1";
  run.info.command = {"guest-driver", "run", "--mode", mode, "--shard", "1/2"};
  run.info.unavailable = unavailable;
  for (const auto& name : guests) {
    driver::GuestResult r;
    r.name = name;
    r.mode = mode;
    r.verdict = name != "pty-echo" ? driver::VerdictKind::Pass : driver::VerdictKind::Fail;
    if (!r.passed()) {
      r.reason = "a NUL byte arrived";
      r.known = "the bytes in flight";
    }
    r.checkpoints = {
        {.cycle = 1, .momentMs = 800, .dumpMs = 40, .pagesWritten = 12, .preDumps = {{30, 300}}}};
    run.guests.push_back(r);
  }
  return run;
}

// Through JSON and back (what guest-driver merge reads), then merged, then through JSON
// and merged again: every result keeps its mode, its known failure and its cycles, and
// the unavailable mode its reason; guests come in catalog order.
// Each kind of verdict, and where the checkpoints were aimed, come back from JSON as they
// went: a known failure stays one (its "verdict" is "fail", with what is lost beside), and
// results written before the aim was kept, or with an empty one, were aimed at any moment.
TEST(Reports, KeepEachVerdictKindAndAimThroughJson) {
  using driver::VerdictKind;
  struct Case {
    VerdictKind kind;
    const char* at;
    const char* word;  // JSON's "verdict"
  };
  const Case cases[] = {{VerdictKind::Pass, "any", "pass"},
                        {VerdictKind::Fail, "sleep", "fail"},
                        {VerdictKind::KnownFailure, "any", "fail"},
                        {VerdictKind::NotCheckpointed, "any", "not checkpointed"},
                        {VerdictKind::NotReached, "fork-handler", "not reached"}};
  driver::RunResults results;
  results.info = {.checkpointer = "criu", .cycles = 1, .seed = 7, .mode = "dump", .at = "all"};
  for (const auto& c : cases) {
    auto& r = results.guests.emplace_back();
    r.name = "tick-slow";
    r.at = c.at;
    r.verdict = c.kind == VerdictKind::KnownFailure ? VerdictKind::Fail : c.kind;
    if (c.kind == VerdictKind::KnownFailure) r.markKnown("the bytes in flight");
  }
  const std::string text = driver::toJson(results.info, results.guests);
  const auto doc = nlohmann::json::parse(text);
  const auto again = driver::fromJson(text);
  ASSERT_EQ(again.guests.size(), std::size(cases));
  EXPECT_TRUE(again.info.at.everyState());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(doc["guests"][i]["verdict"], cases[i].word) << i;
    EXPECT_EQ(driver::verdictKind(again.guests[i]), cases[i].kind) << i;
    EXPECT_EQ(again.guests[i].at, driver::CheckpointAim(cases[i].at)) << i;
    EXPECT_EQ(again.guests[i].at.word(), cases[i].at) << i;
  }
  const auto old = driver::fromJson(R"({"checkpointer": "criu", "cycles": 1, "seed": 1, "guests": [
      {"name": "pty-echo", "verdict": "fail", "known": "packet mode is lost"},
      {"name": "tick-slow", "verdict": "not reached", "at": ""}]})");
  ASSERT_EQ(old.guests.size(), 2u);
  EXPECT_EQ(driver::verdictKind(old.guests[0]), VerdictKind::KnownFailure);
  EXPECT_THAT(driver::verdictLine(old.guests[0]), testing::StartsWith("FAIL (known) pty-echo"));
  EXPECT_EQ(driver::verdictKind(old.guests[1]), VerdictKind::NotReached);
  EXPECT_TRUE(old.guests[1].at.anyMoment());
  EXPECT_TRUE(old.info.at.anyMoment());
}

TEST(MergedModes, KeepEachResultsModeThroughJson) {
  auto throughJson = [](const driver::RunResults& r) {
    return driver::fromJson(driver::toJson(r.info, r.guests));
  };
  auto merged =
      driver::mergeResults({{"lr.json", throughJson(modeRun("leave-running", {"tick-slow"}))},
                            {"dump.json", throughJson(modeRun("dump", {"pty-echo", "tick-slow"}))},
                            {"pre.json", throughJson(modeRun("pre-dump", {}, "no memory tracking"))}});
  auto again = driver::mergeResults({{"all.json", throughJson(merged)}});
  for (const auto* r : {&merged, &again}) {
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& g : r->guests) shown.emplace_back(g.name, g.mode);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"tick-slow", "leave-running"}, {"tick-slow", "dump"}, {"pty-echo", "dump"}}));
    ASSERT_EQ(r->guests.size(), 3u);
    EXPECT_EQ(r->guests[2].known, "the bytes in flight");
    ASSERT_EQ(r->guests[0].checkpoints.size(), 1u);
    EXPECT_EQ(r->guests[0].checkpoints[0].pagesWritten, 12);
    ASSERT_EQ(r->guests[0].checkpoints[0].preDumps.size(), 1u);
    EXPECT_EQ(r->guests[0].checkpoints[0].preDumps[0].pagesWritten, 300);
    ASSERT_EQ(r->info.runs.size(), 3u);
    EXPECT_EQ(r->info.runs[0].mode, "dump");
    EXPECT_EQ(r->info.runs[1].mode, "pre-dump");
    EXPECT_EQ(r->info.runs[1].unavailable, "no memory tracking");
    EXPECT_EQ(r->info.runs[2].mode, "leave-running");
    const std::vector<driver::RunCommandLine> shard = {
        {{"guest-driver", "run", "--mode", "leave-running", "--shard", "1/2"}, "1/2"}};
    EXPECT_EQ(r->info.runs[2].commands, shard) << "the shard's own command, with its shard";
    EXPECT_EQ(r->info.runs[2].missingShards(), std::vector<int>{2});
    EXPECT_EQ(r->info.checkpointerVersion, "4.1.1") << "from a run that ran";
  }
}

// What does not belong together in one merge.
TEST(MergedModes, RefuseTheSameResultTwiceAndShardsOfOtherSeeds) {
  auto twice = [] {
    driver::mergeResults(
        {{"a.json", modeRun("dump", {"tick-slow"})}, {"b.json", modeRun("dump", {"tick-slow"})}});
  };
  EXPECT_THROW(twice(), std::invalid_argument);
  auto reseeded = modeRun("dump", {"pty-echo"});
  reseeded.info.seed = 6;
  EXPECT_THROW(driver::mergeResults({{"a.json", modeRun("dump", {"tick-slow"})}, {"b.json", reseeded}}),
               std::invalid_argument);
  auto otherCycles = modeRun("dump", {"pty-echo"});
  otherCycles.info.cycles = 3;
  EXPECT_THROW(driver::mergeResults({{"a.json", modeRun("dump", {"tick-slow"})}, {"b.json", otherCycles}}),
               std::invalid_argument);
  // Another mode's run may have its own seed, and so may a run aimed at states, with its
  // own cycles: it is another run, with a column of its own.
  auto other = modeRun("lazy-pages", {"tick-slow"});
  other.info.seed = 6;
  EXPECT_NO_THROW(driver::mergeResults({{"a.json", modeRun("dump", {"tick-slow"})}, {"b.json", other}}));
  auto atStates = modeRun("dump", {"tick-slow"});
  atStates.info.seed = 7;
  atStates.info.cycles = 1;
  atStates.info.at = "all";
  atStates.guests.front().at = "sleep";
  auto merged = driver::mergeResults({{"a.json", modeRun("dump", {"tick-slow"})}, {"b.json", atStates}});
  ASSERT_EQ(merged.info.runs.size(), 2u);
  EXPECT_EQ(merged.info.runs[1].at, "all");
  EXPECT_EQ(merged.info.runs[1].cycles, 1);
  auto again = driver::fromJson(driver::toJson(merged.info, merged.guests));
  ASSERT_EQ(again.info.runs.size(), 2u);
  EXPECT_EQ(again.info.runs[1].at, "all") << "the run's state is lost through JSON";
  EXPECT_EQ(again.info.runs[1].cycles, 1) << "the run's cycles are lost through JSON";
}

// Runs under faults injected into the checkpointer merge beside the plain run, each a run
// of its own; through JSON every result keeps its fault and a dump that failed as the fault
// meant it to keeps its failure. One guest twice under one fault is refused, saying which.
TEST(MergedModes, KeepEachResultsFaultThroughJson) {
  auto underFault = [](std::optional<int> fault) {
    auto run = modeRun("dump", {"tick-slow"});
    run.info.fault = fault;
    for (auto& g : run.guests) {
      g.fault = fault;
      if (fault == 3)
        g.checkpoints.front().failed = "checkpoint 1 failed under fault 3 (dump pages): no pages";
    }
    return run;
  };
  auto throughJson = [](const driver::RunResults& r) {
    return driver::fromJson(driver::toJson(r.info, r.guests));
  };
  auto merged = driver::mergeResults({{"f3.json", throughJson(underFault(3))},
                                      {"plain.json", throughJson(underFault(std::nullopt))},
                                      {"f129.json", throughJson(underFault(129))}});
  auto again = throughJson(merged);
  for (const auto* r : {&merged, &again}) {
    ASSERT_EQ(r->info.runs.size(), 3u);
    EXPECT_EQ(r->info.runs[0].fault, std::nullopt) << "the plain run first";
    EXPECT_EQ(r->info.runs[1].fault, 3);
    EXPECT_EQ(r->info.runs[2].fault, 129);
    ASSERT_EQ(r->guests.size(), 3u);
    std::vector<std::optional<int>> faults;
    for (const auto& g : r->guests) faults.push_back(g.fault);
    EXPECT_THAT(faults, testing::UnorderedElementsAre(std::nullopt, 3, 129));
    for (const auto& g : r->guests) {
      ASSERT_EQ(g.checkpoints.size(), 1u);
      EXPECT_EQ(g.checkpoints[0].failed.empty(), g.fault != 3) << "fault " << g.fault.value_or(0);
    }
  }
  EXPECT_EQ(throughJson(underFault(3)).info.fault, 3) << "one run's fault is lost through JSON";
  auto otherShard = underFault(3);
  otherShard.info.command.back() = "2/2";
  try {
    driver::mergeResults({{"a.json", underFault(3)}, {"b.json", otherShard}});
    ADD_FAILURE() << "one guest twice under one fault was merged";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tick-slow in mode dump with fault 3 (dump pages) is in both a.json and b.json");
  }
}

// Shard K of 3 of a dump run, with its own --json, begun `start` seconds into the minute
// and `seconds` long.
driver::RunResults shard(int k, const std::string& guest, int start, double seconds) {
  auto run = modeRun("dump", {guest});
  run.info.shard = fmt::format("{}/3", k);
  run.info.command = {
      "guest-driver", "run", "--all", "--shard", run.info.shard, "--json", fmt::format("s{}.json", k)};
  run.info.date = fmt::format("2025-01-31T17:04:{:02}Z", start);
  run.info.seconds = seconds;
  return run;
}

// Merged shards keep each one's own command, in the order of K, say which are missing,
// through JSON as well, and took from the first one's start to the last one's end.
TEST(MergedShards, KeepEachCommandAndSayWhichAreMissing) {
  auto merged = driver::mergeResults(
      {{"s2.json", shard(2, "pty-echo", 10, 30)}, {"s1.json", shard(1, "tick-slow", 0, 20)}});
  auto again = driver::fromJson(driver::toJson(merged.info, merged.guests));
  for (const auto* r : {&merged, &again}) {
    ASSERT_EQ(r->info.runs.size(), 1u);
    const auto& run = r->info.runs.front();
    ASSERT_EQ(run.commands.size(), 2u);
    EXPECT_EQ(run.commands[0].shard, "1/3");
    EXPECT_EQ(run.commands[0].words.back(), "s1.json") << "shard 1's own command";
    EXPECT_EQ(run.commands[1].words.back(), "s2.json") << "shard 2's own command";
    EXPECT_EQ(run.missingShards(), std::vector<int>{3});
    EXPECT_EQ(driver::missingShardsText(run), "shard 3 of 3 is missing");
    EXPECT_EQ(r->info.seconds, 40.0) << "from 17:04:00 to 17:04:40";
  }
  const std::string page = driver::toMarkdown(merged.info, merged.guests, {});
  EXPECT_THAT(page,
              testing::HasSubstr("by 2 shards, `guest-driver run --all --shard 1/3 --json s1.json --seed 5`; "
                                 "`guest-driver run --all --shard 2/3 --json s2.json --seed 5`: "));
  EXPECT_THAT(page, testing::HasSubstr("\nIncomplete: shard 3 of 3 is missing.\n"));
  EXPECT_THAT(driver::toJunit(merged.info, merged.guests),
              testing::HasSubstr("<property name=\"incomplete\" value=\"shard 3 of 3 is missing\"/>"));
  // Without one of the times there is no wall time of the whole.
  auto untimed = shard(3, "tick-fast", 5, 1);
  untimed.info.seconds.reset();
  auto all = driver::mergeResults({{"s1.json", shard(1, "tick-slow", 0, 20)},
                                   {"s2.json", shard(2, "pty-echo", 10, 30)},
                                   {"s3.json", untimed}});
  EXPECT_TRUE(all.info.runs.front().missingShards().empty());
  EXPECT_FALSE(all.info.seconds.has_value());
}

// Shards of one split each once: another split, or the same shard twice, is refused.
TEST(MergedShards, RefuseAnotherSplitAndTheSameShardTwice) {
  auto ofTwo = shard(2, "pty-echo", 0, 1);
  ofTwo.info.shard = "2/2";
  ofTwo.info.command = {"guest-driver", "run", "--shard", "2/2"};
  try {
    driver::mergeResults({{"s1.json", shard(1, "tick-slow", 0, 1)}, {"b.json", ofTwo}});
    ADD_FAILURE() << "another split merged";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(),
                testing::HasSubstr("s1.json and b.json come from different splits into shards: 3 and 2"));
  }
  try {
    driver::mergeResults(
        {{"s1.json", shard(1, "tick-slow", 0, 1)}, {"again.json", shard(1, "pty-echo", 0, 1)}});
    ADD_FAILURE() << "one shard merged twice";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("shard 1/3 is in both s1.json and again.json"));
  }
}

}  // namespace
#endif
