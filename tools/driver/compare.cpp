/*
 * Compares two results files verdict by verdict and tells the outcome as plain text, as a Markdown
 * page and as an exit status. compareFiles reads both files and hands the parsed documents to
 * compare, which turns each into a Side, joins the two by guest, mode, state and fault, and gives
 * each joined row a Change. The text and the page are both rendered from the resulting Comparison,
 * so neither goes back to the files. The rows must be sorted by column before rendering, since the
 * list of passing guests is built from neighbouring rows. Errors in a document travel as
 * exceptions up to compareFiles, which turns them into a message and status 2.
 */
#include "compare.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "files.hpp"
#include "judges/catalog.hpp"
#include "report_fields.hpp"

namespace driver {

namespace {

using nlohmann::json;

// A fault as a results file names it: a code (a number) or a name; empty for none.
std::string faultOf(const json& object, const std::string& where) {
  // A missing fault and a null one both read as no fault. A whole number becomes its decimal text,
  // so the code 14 and the name "14" give the same key; a number with a fraction is refused.
  auto found = object.find(field::fault);
  if (found == object.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_integer()) return found->dump();
  throw std::runtime_error(where + "'s \"fault\" is neither a number nor a name");
}

// A run of a results file: the mode, state and fault it was made in, and why it could
// not be made, where it could not.
struct Run {
  std::string mode;
  CheckpointAim at;
  std::string fault;
  // Empty when the run was made. Side::at and the run rows both rely on this to tell a run that
  // was made from one that was not.
  std::string unavailable;
};

// One results file as a comparison reads it.
struct Side {
  RunInfo info;
  // In the file's order and with no key twice, which sideOf enforces; at() returns the first match
  // and would hide a second one.
  std::vector<std::pair<VerdictKey, ComparedVerdict>> verdicts;
  std::vector<Run> runs;

  // The verdict of `key` here: its own, "not available" where a run of its mode, state
  // and fault could not be made, or none.
  std::optional<ComparedVerdict> at(const VerdictKey& key) const {
    // A verdict of its own wins over an unavailable run that covers the same key, so the runs are
    // searched only after the verdicts.
    for (const auto& [k, verdict] : verdicts) {
      if (k == key) return verdict;
    }
    // The run's aim need only cover the key's, not equal it, so one unavailable run can answer for
    // several states. Mode and fault must match exactly.
    for (const auto& run : runs) {
      if (!run.unavailable.empty() && run.mode == key.mode && run.at.covers(key.at) && run.fault == key.fault)
        return ComparedVerdict{ComparedVerdict::Kind::NotAvailable, run.unavailable};
    }
    return std::nullopt;
  }
};

// The results in `doc` (read as fromJson reads them) with each verdict's fault, which
// fromJson does not read.
Side sideOf(const json& doc) {
  Side side;
  // fromJson takes text, so the document is written out again for it. It comes before the direct
  // reads of the document below, which assume a document it has accepted.
  RunResults results = fromJson(doc.dump());
  side.info = results.info;
  const json& guests = doc.at(field::guests);
  for (std::size_t i = 0; i < results.guests.size(); ++i) {
    const GuestResult& r = results.guests[i];
    // The parsed guest and its JSON object are paired by index, so this holds only as long as
    // fromJson keeps the guests in the file's order and leaves none out.
    VerdictKey key{r.name, r.mode, r.at, faultOf(guests[i], "guest " + r.name)};
    if (std::any_of(side.verdicts.begin(), side.verdicts.end(),
                    [&](const auto& v) { return v.first == key; }))
      throw std::runtime_error("it holds the verdict of " + keyName(key) + " twice");
    side.verdicts.emplace_back(key, comparedVerdict(r));
  }
  // A merged file lists its runs, each with its fault; one run's fault is the file's.
  const auto runs = runsOf(results.info);
  // Paired by index with what runsOf gives. A "runs" list that is too short makes at(i) throw,
  // which compare reports as an error of that file.
  const json* runDocs = doc.contains(field::runs) ? &doc.at(field::runs) : nullptr;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string fault = runDocs ? faultOf(runDocs->at(i), "a run of \"runs\"") : faultOf(doc, "the results");
    side.runs.push_back({runs[i].mode, runs[i].at, fault, runs[i].unavailable});
  }
  return side;
}

// Where a guest stands in the catalog; guests it does not have come after, by name.
std::size_t guestRank(const std::string& name) {
  // A guest that is not found gets the catalog's size as its rank, one more than the last entry's.
  // All such guests tie there, and keyBefore then orders them by name.
  const auto& all = suite::judges::catalog();
  auto found = std::find_if(all.begin(), all.end(), [&](const auto& entry) { return entry.name == name; });
  return static_cast<std::size_t>(found - all.begin());
}

// The order of the results page's columns, then faults (none first, codes by value).
auto columnKey(const std::string& mode, const CheckpointAim& at, const std::string& fault) {
  // false sorts before true, so runs without a fault lead. Comparing the length before the text
  // puts "9" before "14", where text alone would put "14" first; it also orders named faults by
  // length.
  return std::tuple(columnOrder(mode, at), !fault.empty(), fault.size(), fault);
}

// The column comes before the guest, so that all rows of one column stand together;
// stillPassingByColumn depends on that.
bool keyBefore(const VerdictKey& a, const VerdictKey& b) {
  return std::tuple(columnKey(a.mode, a.at, a.fault), guestRank(a.guest), a.guest) <
         std::tuple(columnKey(b.mode, b.at, b.fault), guestRank(b.guest), b.guest);
}

// A reason with its details taken out: each number as #, and each quoted text as "…".
std::string reasonShape(const std::string& reason) {
  // For example, `pid 123 wrote "a" in 4.5 s` becomes `pid # wrote "…" in #.# s`: a run of digits
  // is one #, but a decimal point splits a number into two. Digits inside quotes vanish with the
  // quoted text.
  std::string shape;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    char c = reason[i];
    // The cast is needed because isdigit is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i + 1 < reason.size() && std::isdigit(static_cast<unsigned char>(reason[i + 1]))) ++i;
      shape += '#';
    } else if (c == '"') {
      // Starts after the opening quote and stops on the closing one, which the outer loop then
      // steps over. A quote that is never closed swallows the rest of the reason and still gives
      // one "…".
      for (++i; i < reason.size() && reason[i] != '"'; ++i) {
        // Skips the escaped character too, so that \" does not end the quoted text. A backslash at
        // the very end only moves the index past the end, where both loops stop.
        if (reason[i] == '\\') ++i;
      }
      shape += "\"…\"";
    } else {
      shape += c;
    }
  }
  return shape;
}

// The order of the tests matters. Absence is settled first because the rest dereferences both
// sides, and "not available" comes before pass and fail, since a pass whose run could not be made
// in the other file would otherwise count as broken or fixed. At least one side must be present;
// compare takes its keys from the two files, which ensures it.
Change changeOf(const std::optional<ComparedVerdict>& before, const std::optional<ComparedVerdict>& after) {
  if (!after) return Change::OnlyInOld;
  if (!before) return Change::OnlyInNew;
  const bool passedBefore = before->kind == ComparedVerdict::Kind::Pass;
  const bool passedAfter = after->kind == ComparedVerdict::Kind::Pass;
  if (before->kind == ComparedVerdict::Kind::NotAvailable ||
      after->kind == ComparedVerdict::Kind::NotAvailable)
    return Change::NotAvailable;
  if (passedBefore && passedAfter) return Change::StillPassing;
  if (passedBefore) return Change::Broken;
  if (passedAfter) return Change::Fixed;
  return sameReason(*before, *after) ? Change::SameReason : Change::AnotherReason;
}

// Several values as one ("1, 2"), each once, in the order first found.
template <typename T>
std::string distinct(const std::vector<ModeRun>& runs, T ModeRun::*field) {
  // Cycles of 3, 5 and 3 give "3 and 5". factsOf compares these texts, so the same values first
  // met in another order ("5 and 3") count as a difference.
  std::vector<std::string> values;
  for (const auto& run : runs) {
    std::string value = fmt::format("{}", run.*field);
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  return fmt::format("{}", fmt::join(values, " and "));
}

// The platform of the results; that of each input a merge found on another one is the
// merge's to tell.
std::string platformText(const RunInfo& info) {
  return info.platform.known() ? platformLine(info.platform) : "not recorded";
}

// The checkpointer and its version; a run that could not be made tells its version in its
// platform only.
std::string checkpointerText(const RunInfo& info) {
  const std::string& version =
      info.checkpointerVersion.empty() ? info.platform.criu : info.checkpointerVersion;
  return version.empty() ? info.checkpointer : info.checkpointer + " " + version;
}

// The facts at the top of a comparison, each as both files have it. The platforms differ
// where they are not the same machine set up the same way: the probe's times vary from
// run to run.
std::vector<Fact> factsOf(const RunInfo& before, const RunInfo& after) {
  const auto runsBefore = runsOf(before);
  const auto runsAfter = runsOf(after);
  std::vector<Fact> facts = {
      {"checkpointer", checkpointerText(before), checkpointerText(after)},
      {"platform", platformText(before), platformText(after)},
      {"cycles", distinct(runsBefore, &ModeRun::cycles), distinct(runsAfter, &ModeRun::cycles)},
      {"seed", distinct(runsBefore, &ModeRun::seed), distinct(runsAfter, &ModeRun::seed)},
      {"date", before.date, after.date},
      {"driver", before.driverVersion, after.driverVersion},
  };
  // The platform is judged by sameAs and not by its printed line, so the two lines may read
  // differently while the fact counts as the same. The other facts are compared as the text shown.
  for (auto& fact : facts) {
    fact.differs =
        fact.name == "platform" ? !before.platform.sameAs(after.platform) : fact.before != fact.after;
  }
  return facts;
}

// Joins the runs of both files on mode, state and fault. In a row, a side without a value has no
// such run, an empty text means the run was made, and any other text is why it could not be.
std::vector<RunRow> runRowsOf(const Side& before, const Side& after) {
  std::vector<RunRow> rows;
  auto find = [&](const Run& run) {
    return std::find_if(rows.begin(), rows.end(), [&](const RunRow& row) {
      return std::tie(row.mode, row.at, row.fault) == std::tie(run.mode, run.at, run.fault);
    });
  };
  for (const auto& run : before.runs) {
    auto row = find(run);
    // The iterator is taken from insert because adding a row may move the vector's storage and
    // leave older iterators dangling.
    if (row == rows.end()) row = rows.insert(rows.end(), RunRow{run.mode, run.at, run.fault});
    // Set even when empty, since an empty text is what marks the run as made. If a file lists the
    // same run twice, the later one decides.
    row->before = run.unavailable;
  }
  // Rows made for the old file are reused here, so a run in both files ends with both sides set,
  // and one only in the new file keeps `before` unset.
  for (const auto& run : after.runs) {
    auto row = find(run);
    if (row == rows.end()) row = rows.insert(rows.end(), RunRow{run.mode, run.at, run.fault});
    row->after = run.unavailable;
  }
  // Puts the runs in the same column order as the verdicts.
  std::stable_sort(rows.begin(), rows.end(), [](const RunRow& a, const RunRow& b) {
    return columnKey(a.mode, a.at, a.fault) < columnKey(b.mode, b.at, b.fault);
  });
  return rows;
}

// The order the changes are told in: what broke first.
constexpr Change told[] = {Change::Broken,       Change::Fixed,     Change::AnotherReason, Change::SameReason,
                           Change::NotAvailable, Change::OnlyInOld, Change::OnlyInNew};

// A run at every state has no single state to head its column, so the heading is asked for with a
// default aim and the words are added after it.
std::string runName(const RunRow& run) {
  std::string name =
      run.at.everyState() ? columnHeading(run.mode, {}) + " at every state" : columnHeading(run.mode, run.at);
  return run.fault.empty() ? name : name + " with fault " + run.fault;
}

// Equal names are taken as the same column by stillPassingByColumn, so the fault has to be part of
// the name.
std::string columnName(const VerdictKey& key) {
  std::string name = columnHeading(key.mode, key.at);
  return key.fault.empty() ? name : name + " with fault " + key.fault;
}

// How a run stands in both files, in words.
std::string runStanding(const RunRow& run, const std::string& beforeName, const std::string& afterName) {
  // Handles the three cases of a RunRow side: unset, empty and a reason. The checks below settle
  // the simple pairs, which leaves this wording for runs that differ between the files.
  auto side = [](const std::optional<std::string>& unavailable) {
    return !unavailable           ? std::string("not run")
           : unavailable->empty() ? "made"
                                  : "not available: " + *unavailable;
  };
  // With one side unset the other must be set, which holds because runRowsOf creates a row only
  // for a run it then records. Being made is left unsaid here: "only in new" alone means made,
  // while an unavailable run adds its reason.
  if (!run.before) return "only in " + afterName + (run.after->empty() ? "" : ", " + side(run.after));
  if (!run.after) return "only in " + beforeName + (run.before->empty() ? "" : ", " + side(run.before));
  if (run.before->empty() && run.after->empty()) return "made in both";
  if (*run.before == *run.after) return "not available in either: " + *run.before;
  return fmt::format("in {} {}; in {} {}", beforeName, side(run.before), afterName, side(run.after));
}

// A verdict and, where it did not pass, its reason; "not available" alone, its reason
// being the run's.
std::string verdictWithReason(const ComparedVerdict& verdict) {
  if (verdict.kind == ComparedVerdict::Kind::Pass || verdict.kind == ComparedVerdict::Kind::NotAvailable ||
      verdict.reason.empty())
    return verdictText(verdict);
  return verdictText(verdict) + ": " + verdict.reason;
}

// "1 broken, 2 fixed, ..." for every change there is; "no change in the verdicts: ..." when
// that is all.
std::string summaryOf(const Comparison& c) {
  std::vector<std::string> parts;
  // Counts the guests that failed in both files, whatever the reason. When nothing changed, none
  // can have another reason, so the shorter wording below is exact.
  const std::size_t failing = c.count(Change::SameReason) + c.count(Change::AnotherReason);
  if (!c.unchanged()) {
    parts.push_back(fmt::format("{} broken", c.count(Change::Broken)));
    parts.push_back(fmt::format("{} fixed", c.count(Change::Fixed)));
    parts.push_back(
        fmt::format("{} still failing ({} for another reason)", failing, c.count(Change::AnotherReason)));
  } else if (failing > 0) {
    parts.push_back(fmt::format("{} still failing for the same reason", failing));
  }
  parts.push_back(fmt::format("{} still passing", c.count(Change::StillPassing)));
  if (!c.unchanged()) {
    parts.push_back(fmt::format("{} not available in one", c.count(Change::NotAvailable)));
    parts.push_back(fmt::format("{} only in {}", c.count(Change::OnlyInOld), c.beforeName));
    parts.push_back(fmt::format("{} only in {}", c.count(Change::OnlyInNew), c.afterName));
  }
  // Counts only runs that both files could not make for the very same reason. Such a run may have
  // no verdict at all, so the counts of rows above would not show it.
  std::size_t neither = std::count_if(c.runs.begin(), c.runs.end(), [](const RunRow& run) {
    return run.before && run.after && !run.before->empty() && *run.before == *run.after;
  });
  if (neither > 0) parts.push_back(fmt::format("{} run(s) not available in either", neither));
  return fmt::format("{}{}", c.unchanged() ? "no change in the verdicts: " : "", fmt::join(parts, ", "));
}

// The guests still passing, column by column: "dump: tick-slow, tick-fast".
std::vector<std::string> stillPassingByColumn(const Comparison& c) {
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  for (const auto& row : c.rows) {
    if (row.change != Change::StillPassing) continue;
    std::string column = columnName(row.key);
    // Only the last column is looked at, so this relies on the rows being sorted by column;
    // unsorted rows would list a column more than once.
    if (columns.empty() || columns.back().first != column) columns.push_back({column, {}});
    columns.back().second.push_back(row.key.guest);
  }
  std::vector<std::string> lines;
  for (const auto& [column, guests] : columns)
    lines.push_back(fmt::format("{} ({}): {}", column, guests.size(), fmt::join(guests, ", ")));
  return lines;
}

// Writes `text` to `path`; the system's reason where it cannot, else empty.
std::string writeText(const std::string& path, const std::string& text) {
  // An existing file is emptied at once, so a failure further on leaves it cut short. Empty text
  // gives an empty file, as the loop then never runs.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return strerror(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from `done` until all of it is
    // written. A call interrupted by a signal is simply made again.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is copied before close, which may change errno.
      std::string why = strerror(errno);
      close(fd);
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // writing.
  return close(fd) == 0 ? "" : strerror(errno);
}

}  // namespace

std::string verdictText(const ComparedVerdict& verdict) {
  // The return after the switch serves only a value outside the enumeration; without a default, a
  // compiler that checks switches can point out a kind added later.
  switch (verdict.kind) {
    case ComparedVerdict::Kind::Pass:
      return "pass";
    case ComparedVerdict::Kind::Fail:
      return "fail";
    case ComparedVerdict::Kind::KnownFail:
      return "fail (known)";
    case ComparedVerdict::Kind::NotCheckpointed:
      return "not checkpointed";
    case ComparedVerdict::Kind::NotReached:
      return "not reached";
    case ComparedVerdict::Kind::NotAvailable:
      return "not available";
  }
  return "";
}

// The reason is dropped for a pass and kept for the rest. NotAvailable never comes from here: it
// belongs to a run and not to a guest's result, and Side::at supplies it.
ComparedVerdict comparedVerdict(const GuestResult& r) {
  switch (verdictKind(r)) {
    case VerdictKind::Pass:
      return {ComparedVerdict::Kind::Pass, ""};
    case VerdictKind::Fail:
      return {ComparedVerdict::Kind::Fail, r.reason};
    case VerdictKind::KnownFailure:
      return {ComparedVerdict::Kind::KnownFail, r.reason};
    case VerdictKind::NotCheckpointed:
      return {ComparedVerdict::Kind::NotCheckpointed, r.reason};
    case VerdictKind::NotReached:
      // Leaves the switch for the return below, which also covers a value outside the enumeration,
      // so that every path returns a verdict.
      break;
  }
  return {ComparedVerdict::Kind::NotReached, r.reason};
}

bool sameReason(const ComparedVerdict& a, const ComparedVerdict& b) {
  // A known failure is a failure its run's expected verdicts list: the checkpointer did
  // the same to the guest whether or not a list said so.
  auto kind = [](ComparedVerdict::Kind k) {
    return k == ComparedVerdict::Kind::KnownFail ? ComparedVerdict::Kind::Fail : k;
  };
  // Both the kind and the shape of the reason must agree. "took 12 s" and "took 15 s" are the same
  // reason, as both become "took # s", but a failure and a guest not checkpointed differ even with
  // equal texts.
  return kind(a.kind) == kind(b.kind) && reasonShape(a.reason) == reasonShape(b.reason);
}

std::string keyName(const VerdictKey& key) { return key.guest + ", " + columnName(key); }

// The names for OnlyInOld and OnlyInNew are general; both renderers replace them with the names
// the Comparison gives its two sides.
std::string changeName(Change change) {
  switch (change) {
    case Change::Broken:
      return "broken";
    case Change::Fixed:
      return "fixed";
    case Change::AnotherReason:
      return "still failing, for another reason";
    case Change::SameReason:
      return "still failing, for the same reason";
    case Change::StillPassing:
      return "still passing";
    case Change::NotAvailable:
      return "not available in one";
    case Change::OnlyInOld:
      return "only in old";
    case Change::OnlyInNew:
      return "only in new";
  }
  return "";
}

std::size_t Comparison::count(Change change) const {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const Row& row) { return row.change == change; }));
}

bool Comparison::unchanged() const {
  // Failing again for the same reason is no change. With no rows at all this is true, and the runs
  // alone then decide.
  bool verdicts = std::all_of(rows.begin(), rows.end(), [](const Row& row) {
    return row.change == Change::StillPassing || row.change == Change::SameReason;
  });
  // The runs are asked as well because a run can change without any verdict to show it.
  return verdicts && std::none_of(runs.begin(), runs.end(), [](const RunRow& run) { return run.changed(); });
}

// Throws std::runtime_error for a document it cannot use. Every key found in either file gets
// exactly one row.
Comparison compare(const json& beforeDoc, const json& afterDoc) {
  auto read = [](const json& doc, const std::string& which) {
    try {
      return sideOf(doc);
    } catch (const std::exception& e) {
      // Names the file at fault and turns any standard exception, the JSON library's included,
      // into the runtime_error that compareFiles catches.
      throw std::runtime_error(fmt::format("the {} results: {}", which, e.what()));
    }
  };
  const Side before = read(beforeDoc, "old");
  const Side after = read(afterDoc, "new");
  Comparison c;
  c.facts = factsOf(before.info, after.info);
  c.runs = runRowsOf(before, after);
  std::vector<VerdictKey> keys;
  // Collects the keys of both files, each once. Runs that could not be made add no keys of their
  // own; they only answer for keys found here.
  for (const auto* side : {&before, &after}) {
    for (const auto& [key, verdict] : side->verdicts) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  std::stable_sort(keys.begin(), keys.end(), keyBefore);
  for (const auto& key : keys) {
    // Both sides are asked even when only one file holds the key: a guest that passed in the old
    // file, under a run the new one could not make, becomes NotAvailable and not OnlyInOld.
    Row row{key, before.at(key), after.at(key)};
    row.change = changeOf(row.before, row.after);
    c.rows.push_back(std::move(row));
  }
  return c;
}

std::string comparisonText(const Comparison& c) {
  std::string text;
  std::vector<std::string> same;
  std::string differences;
  // Sorts the facts into a block of those that differ and one line of those that agree. A platform
  // that agrees is held back for a line of its own.
  for (const auto& fact : c.facts) {
    if (fact.differs) {
      differences += fmt::format("  {}:\n    {}: {}\n    {}: {}\n", fact.name, c.beforeName, fact.before,
                                 c.afterName, fact.after);
    } else if (fact.name != "platform") {
      same.push_back(fact.name + " " + fact.before);
    }
  }
  text += differences.empty() ? "no differences in checkpointer, platform, cycles, seed, date or driver\n"
                              : "differences:\n" + differences;
  if (!same.empty()) text += fmt::format("the same in both: {}\n", fmt::join(same, ", "));
  for (const auto& fact : c.facts) {
    if (fact.name == "platform" && !fact.differs) text += "platform of both: " + fact.before + "\n";
  }

  text += "\nruns:\n";
  for (const auto& run : c.runs)
    text += fmt::format("  {}: {}\n", runName(run), runStanding(run, c.beforeName, c.afterName));

  // StillPassing is not in `told`, so those rows are only counted at the end and not listed.
  for (Change change : told) {
    std::string lines;
    for (const auto& row : c.rows) {
      if (row.change != change) continue;
      const std::string name = keyName(row.key);
      // Which side may be dereferenced follows from changeOf: OnlyInOld has no `after`, OnlyInNew
      // has no `before`, and the other changes have both.
      switch (change) {
        case Change::OnlyInOld:
          lines += fmt::format("  {}: {}\n", name, verdictWithReason(*row.before));
          break;
        case Change::OnlyInNew:
          lines += fmt::format("  {}: {}\n", name, verdictWithReason(*row.after));
          break;
        // The new verdict is a pass and has no reason, so the old reason is told to show what went
        // away.
        case Change::Fixed:
          lines += fmt::format("  {}: {} -> pass; it failed: {}\n", name, verdictText(*row.before),
                               row.before->reason);
          break;
        case Change::AnotherReason:
          lines += fmt::format("  {}: {} -> {}\n    {}: {}\n    {}: {}\n", name, verdictText(*row.before),
                               verdictText(*row.after), c.beforeName, row.before->reason, c.afterName,
                               row.after->reason);
          break;
        // Takes Broken, SameReason and NotAvailable. Only the new side's reason is given, so for
        // the same reason its wording stands for both, even where the numbers in the old one were
        // different.
        default:
          lines +=
              fmt::format("  {}: {} -> {}\n", name, verdictText(*row.before), verdictWithReason(*row.after));
      }
    }
    std::string heading = changeName(change);
    if (change == Change::OnlyInOld) heading = "only in " + c.beforeName;
    if (change == Change::OnlyInNew) heading = "only in " + c.afterName;
    // The heading is added only once there are lines, so a change that no row has leaves no empty
    // section.
    if (!lines.empty()) text += fmt::format("\n{} ({}):\n{}", heading, c.count(change), lines);
  }
  text += fmt::format("\nstill passing: {}\n", c.count(Change::StillPassing));
  return text + "\n" + summaryOf(c) + "\n";
}

std::string comparisonMarkdown(const Comparison& c) {
  std::string page = fmt::format("## The two results\n\n| | {} | {} |\n|---|---|---|\n",
                                 markdownCell(c.beforeName), markdownCell(c.afterName));
  std::vector<std::string> differing;
  for (const auto& fact : c.facts) {
    page += fmt::format("| {} | {} | {} |\n", fact.name, markdownCell(fact.before), markdownCell(fact.after));
    if (fact.differs) differing.push_back(fact.name);
  }
  page += differing.empty() ? "\nThey differ in none of these.\n"
                            : fmt::format("\nThey differ in: {}.\n", fmt::join(differing, ", "));

  page += "\n## Runs\n\n| mode and state | " + markdownCell(c.beforeName) + " | " +
          markdownCell(c.afterName) + " |\n|---|---|---|\n";
  for (const auto& run : c.runs) {
    auto side = [](const std::optional<std::string>& unavailable) {
      return !unavailable           ? std::string("not run")
             : unavailable->empty() ? "made"
                                    : "not available: " + markdownCell(*unavailable);
    };
    page += fmt::format("| {} | {} | {} |\n", markdownCell(runName(run)), side(run.before), side(run.after));
  }

  page += "\n## Verdicts\n\n" + summaryOf(c) + ".\n";
  // The rows are gathered before the table's heading is written, so that a comparison with nothing
  // to list gets no empty table.
  std::string table;
  for (Change change : told) {
    for (const auto& row : c.rows) {
      if (row.change != change) continue;
      // A side without a verdict shows a dash, so unlike the plain text this needs no separate
      // cases for rows found in one file only.
      auto side = [](const std::optional<ComparedVerdict>& verdict) {
        return verdict ? markdownCell(verdictWithReason(*verdict)) : std::string("—");
      };
      std::string name = change == Change::Broken ? "**broken**" : changeName(change);
      if (change == Change::OnlyInOld) name = "only in " + c.beforeName;
      if (change == Change::OnlyInNew) name = "only in " + c.afterName;
      table += fmt::format("| {} | {} | {} | {} | {} |\n", markdownCell(row.key.guest),
                           markdownCell(columnName(row.key)), markdownCell(name), side(row.before),
                           side(row.after));
    }
  }
  if (!table.empty())
    page += fmt::format("\n| guest | mode and state | change | {} | {} |\n|---|---|---|---|---|\n{}",
                        markdownCell(c.beforeName), markdownCell(c.afterName), table);
  auto passing = stillPassingByColumn(c);
  if (!passing.empty()) {
    page += "\nStill passing in both:\n\n";
    for (const auto& line : passing) page += "- " + markdownCell(line) + "\n";
  }
  return page;
}

// Returns 2 when the comparison cannot be made or the page cannot be written, else 1 or 0 by what
// the comparison found.
int compareFiles(const std::string& beforeFile, const std::string& afterFile, const std::string& markdown) {
  auto refuse = [](const std::string& why) {
    fmt::print(stderr, "guest-driver: compare: {}\n", why);
    return 2;
  };
  // equivalent compares the files themselves, so a link or another spelling of the path is caught
  // too. With an error code it returns false instead of throwing where the page does not exist
  // yet, and an input that cannot be read is reported by the reading below.
  std::error_code error;
  for (const auto& input : {beforeFile, afterFile}) {
    if (!markdown.empty() && std::filesystem::equivalent(markdown, input, error))
      return refuse(fmt::format("--markdown {} would overwrite the results it compares", markdown));
  }
  // Each file is kept in two forms: the JSON, from which compare reads the faults, and the parsed
  // results, which the chart draws on.
  json docs[2];
  RunResults results[2];
  const std::string files[2] = {beforeFile, afterFile};
  for (int i = 0; i < 2; ++i) {
    std::string why;
    auto text = readFile(files[i], why);
    if (!text) return refuse(fmt::format("cannot read {}: {}", files[i], why));
    try {
      results[i] = fromJson(*text);  // says what is wrong with a file that is no results, by its name
    } catch (const std::runtime_error& e) {
      return refuse(fmt::format("{}: {}", files[i], e.what()));
    }
    // Parsed only after fromJson has accepted the same text, since nothing here would catch an
    // exception from this call.
    docs[i] = json::parse(*text);
  }
  Comparison comparison;
  try {
    comparison = compare(docs[0], docs[1]);
  } catch (const std::runtime_error& e) {
    return refuse(e.what());
  }
  // Printed before the page is attempted, so the comparison can still be read when writing the
  // page then fails and the status is 2.
  fmt::print("old: {}\nnew: {}\n{}", beforeFile, afterFile, comparisonText(comparison));
  if (!markdown.empty()) {
    std::string page = fmt::format("Old: {}; new: {}.\n\n{}", markdownCode(beforeFile),
                                   markdownCode(afterFile), comparisonMarkdown(comparison));
    // The two results' times side by side in a chart beside the page, where it can be drawn.
    TimesChart chart = timesChart({{comparison.beforeName, &results[0].info, &results[0].guests},
                                   {comparison.afterName, &results[1].info, &results[1].guests}});
    // The chart was given pointers into `results`, which therefore has to stay alive and unchanged
    // until it is drawn.
    chart.title = "Dump and restore times, old and new (ms, the mean of each guest's cycles)";
    // Drawn before the page is written, because the page's last section depends on whether there
    // is a chart file or a reason why not.
    auto drawn = drawChart(chart, markdown);
    if (std::string shown = chartParagraph(drawn.file, drawn.whyNot); !shown.empty())
      page += "\n## Dump and restore times\n\n" + shown;
    if (std::string why = writeText(markdown, page); !why.empty())
      return refuse(fmt::format("cannot write {}: {}", markdown, why));
  }
  return comparison.broke() ? 1 : 0;
}

}  // namespace driver
