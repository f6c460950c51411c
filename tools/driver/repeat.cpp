/*
 * Turns the results of guests that ran several times into failure rates: how many runs passed, and
 * for which reasons the others did not. Results are grouped by guest, mode, state and fault, and
 * each group is reduced to one Rate. The text table, the JSON and the Markdown section all start
 * from the same list of rates, so they agree on the counts and the order. Known failures affect
 * only how a rate is worded, not what it counts. The seeds of the repetitions are also drawn here,
 * from the run's own seed.
 */
#include "repeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "compare.hpp"
#include "report_fields.hpp"
#include "text.hpp"

namespace driver {

namespace {

using Key = std::tuple<std::string, std::string, CheckpointAim, int>;  // guest, mode, aim, fault or 0

// A result without a fault gets 0, so a fault numbered 0 would fall into the same group.
Key keyOf(const GuestResult& r) { return {r.name, r.mode, r.at, r.fault.value_or(0)}; }

// The results grouped by guest, mode, state and fault, in the order first seen.
std::vector<std::vector<const GuestResult*>> groupsOf(const std::vector<GuestResult>& results) {
  // keys[i] belongs to groups[i], so both grow together. Results A, B, A give the groups {A, A}
  // and {B}. The groups point into `results`, which must outlive them unchanged.
  std::vector<Key> keys;
  std::vector<std::vector<const GuestResult*>> groups;
  for (const auto& r : results) {
    auto at = std::find(keys.begin(), keys.end(), keyOf(r));
    if (at == keys.end()) {
      keys.push_back(keyOf(r));
      groups.emplace_back();
      // push_back may have moved the keys elsewhere, which leaves the old iterator invalid, so it
      // is set again to the key just added.
      at = keys.end() - 1;
    }
    groups[static_cast<std::size_t>(at - keys.begin())].push_back(&r);
  }
  return groups;
}

// Keeps a reason of several lines on its one row of the table.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string runsWord(int count) { return count == 1 ? "1 run" : fmt::format("{} runs", count); }

// A reason as a line names it: its verdict where that is not a plain failure, and whether
// the numbers in it varied from run to run.
std::string reasonText(const Rate::Reason& reason) {
  // Where the numbers vary, the text shown is that of the first run with this reason, as rateOf
  // keeps it.
  std::string text = reason.verdict == "fail" ? reason.text : reason.verdict + ": " + reason.text;
  return reason.varies ? text + " (its numbers vary)" : text;
}

}  // namespace

// The C++ standard fixes this generator's output, so a run's seed gives the same list on every
// platform, and a count of 3 gives the first three seeds of a count of 10. Another generator, or
// an extra draw, would change the repetitions that a noted seed stands for.
std::vector<std::uint64_t> repetitionSeeds(std::uint64_t seed, int count) {
  std::mt19937_64 draw(seed);
  std::vector<std::uint64_t> seeds;
  for (int i = 0; i < count; ++i) seeds.push_back(draw());
  return seeds;
}

bool repeated(const std::vector<GuestResult>& results) {
  return std::any_of(results.begin(), results.end(), [](const GuestResult& r) { return r.repetition > 0; });
}

// Expects the runs of one group: the name, mode, state and fault are taken from the first and not
// compared with the rest.
Rate rateOf(const std::vector<const GuestResult*>& runs, const KnownFailures& known) {
  Rate rate;
  if (runs.empty()) return rate;
  const GuestResult& first = *runs.front();
  rate.name = first.name;
  rate.mode = first.mode;
  rate.at = first.at;
  rate.fault = first.fault;
  // Holds until a failure is found that is not a known one: two known failures and one other make
  // the whole rate not known.
  rate.known = true;
  for (const GuestResult* r : runs) {
    ++rate.runs;
    if (r->passed()) {
      ++rate.passed;
      continue;
    }
    rate.known = rate.known && verdictKind(*r, known) == VerdictKind::KnownFailure;
    const ComparedVerdict verdict = comparedVerdict(*r);
    const std::string word(wordsOf(r->verdict).json);
    // Each run is compared with the first text kept for a reason, not with the latest, so the
    // order of the runs can decide which reason it joins.
    auto same = std::find_if(rate.reasons.begin(), rate.reasons.end(), [&](const Rate::Reason& reason) {
      return reason.verdict == word && sameReason({verdict.kind, reason.text}, verdict);
    });
    if (same == rate.reasons.end()) {
      rate.reasons.push_back({word, r->reason, 1, false});
    } else {
      ++same->count;
      // Texts that count as the same reason without being identical set this flag, and it stays
      // set.
      same->varies = same->varies || same->text != r->reason;
    }
  }
  // Without a failure nothing was tested above and the flag is still true, so it is cleared.
  if (rate.passed == rate.runs) rate.known = false;
  // The commonest reason comes first, and the stable sort keeps equal counts in the order they
  // were first seen.
  std::stable_sort(rate.reasons.begin(), rate.reasons.end(),
                   [](const Rate::Reason& a, const Rate::Reason& b) { return a.count > b.count; });
  return rate;
}

std::vector<Rate> ratesOf(const std::vector<GuestResult>& results, const KnownFailures& known) {
  std::vector<Rate> rates;
  for (const auto& group : groupsOf(results)) rates.push_back(rateOf(group, known));
  return rates;
}

// With 38 of 40 runs passed, this gives "failed 2 of 40 runs".
std::string rateWords(const Rate& rate) {
  if (rate.passed == rate.runs) return fmt::format("passed {} of {}", rate.passed, rate.runs);
  return fmt::format("failed {} of {} runs{}", rate.runs - rate.passed, rate.runs,
                     rate.known ? " (known)" : "");
}

std::string reasonsLine(const Rate& rate) {
  std::string line;
  for (const auto& reason : rate.reasons)
    line += fmt::format("{}{}: {}", line.empty() ? "" : "; ", runsWord(reason.count), reasonText(reason));
  return line;
}

std::string rateTable(const std::vector<GuestResult>& results, const KnownFailures& known) {
  const auto rates = ratesOf(results, known);
  // A mode or a fault is asked for in the row names only when the rates differ in it. front() is
  // not reached for an empty list, as the test then never runs.
  bool modes =
      std::any_of(rates.begin(), rates.end(), [&](const Rate& r) { return r.mode != rates.front().mode; });
  bool faults =
      std::any_of(rates.begin(), rates.end(), [&](const Rate& r) { return r.fault != rates.front().fault; });
  auto label = [&](const Rate& r) { return rowName(r.name, r.mode, r.at, r.fault, modes, faults); };
  // The runs column starts after the longest label and one space; 18 is the least width, so short
  // names still line up at column 20.
  std::size_t width = 18;
  for (const auto& r : rates) width = std::max(width, label(r).size());
  std::string table = fmt::format("{:<{}} {}\n", "guest", width, "runs");
  for (const auto& r : rates) {
    table += fmt::format("{:<{}} {}\n", label(r), width, rateWords(r));
    for (const auto& reason : r.reasons)
      table += fmt::format("{:<{}} {:>5}  {}\n", "", width, reason.count, oneLine(reasonText(reason)));
  }
  table += passedCount(results) + "\n";
  return table;
}

nlohmann::json ratesJson(const std::vector<GuestResult>& results) {
  nlohmann::json rates = nlohmann::json::array();
  // No known failures are passed here, and no field tells of them. Names and reasons are escaped
  // because the JSON library throws on invalid UTF-8 when it writes a string.
  for (const auto& r : ratesOf(results)) {
    nlohmann::json one = {{field::name, escapeInvalidUtf8(r.name)},
                          {field::runs, r.runs},
                          {field::passed, r.passed},
                          {field::failed, r.runs - r.passed}};
    // These keys are written only when they say something: a missing one means no mode, any moment
    // or no fault.
    if (!r.mode.empty()) one[field::mode] = r.mode;
    if (!r.at.anyMoment()) one[field::at] = r.at.word();
    if (r.fault) one[field::fault] = *r.fault;
    nlohmann::json reasons = nlohmann::json::array();
    for (const auto& reason : r.reasons)
      reasons.push_back({{field::verdict, reason.verdict},
                         {field::reason, escapeInvalidUtf8(reason.text)},
                         {field::count, reason.count},
                         {field::varies, reason.varies}});
    one[field::reasons] = std::move(reasons);
    rates.push_back(std::move(one));
  }
  return rates;
}

std::string ratesSection(const RunInfo& info, const std::vector<GuestResult>& results,
                         const KnownFailures& known) {
  // An empty string lets the caller append the section whether or not anything was repeated.
  if (!repeated(results)) return "";
  std::string page = "\n## Repeated runs\n\n";
  // Repeated results may come without their seeds; the table then stands without this paragraph.
  if (!info.repeatSeeds.empty()) {
    std::string seeds;
    for (std::size_t i = 0; i < info.repeatSeeds.size(); ++i)
      seeds += fmt::format("{}{}", i == 0 ? "" : ", ", info.repeatSeeds[i]);
    page += fmt::format(
        "The selection ran {} times, each repetition with its own seed drawn from the run's ({}): {}.\n\n",
        info.repeatSeeds.size(), info.seed, seeds);
  }
  page += "| guest | column | runs | reasons |\n|---|---|---|---|\n";
  for (const auto& r : ratesOf(results, known)) {
    // All reasons share one cell. Each goes through markdownCell, as a bare pipe or line break in
    // it would split the row.
    std::string reasons;
    for (const auto& reason : r.reasons)
      reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", runsWord(reason.count),
                             markdownCell(reasonText(reason)));
    page += fmt::format("| {} | {} | {} | {} |\n", markdownCell(r.name), columnHeading(r.mode, r.at, r.fault),
                        rateWords(r), reasons.empty() ? "—" : reasons);
  }
  return page;
}

}  // namespace driver
