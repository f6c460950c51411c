// The results page in Markdown: the command lines that made it, one matrix of verdicts
// a column per mode, state and fault, the faults, the chart and the times.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "adapters.hpp"
#include "repeat.hpp"
#include "report.hpp"
#include "states.hpp"
#include "text.hpp"

namespace driver {

namespace {

// A table cell: valid UTF-8, no line breaks, no column separators.
std::string cell(const std::string& raw) {
  std::string text = escapeInvalidUtf8(raw);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string escaped;
  for (char c : text) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string shellQuoted(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
      return std::isalnum(c) || std::strchr("_@%+=:,./-", c);
    });
    if (plain) {
      line += word;
      continue;
    }
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

namespace {

// A command line of a run for its results page: as it was run, with the page's own file
// shown as FILE, and the seed added where the run drew one, so that it runs again as
// written and makes the same checkpoints.
std::string reproduceLine(const std::vector<std::string>& command, std::uint64_t seed, bool ran) {
  std::vector<std::string> words;
  bool seeded = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string& word = command[i];
    seeded = seeded || word == "--seed" || word.starts_with("--seed=");
    if (word == "--results-page" && i + 1 < command.size()) {
      words.insert(words.end(), {word, "FILE"});
      ++i;
    } else if (word.starts_with("--results-page=")) {
      words.push_back("--results-page=FILE");
    } else {
      words.push_back(word);
    }
  }
  // A run that could not be made drew no seed.
  if (!seeded && ran) words.insert(words.end(), {"--seed", std::to_string(seed)});
  return shellQuoted(words);
}

// The expected-verdicts files given: to the command that writes the page, and to each run
// merged (its --expect).
std::vector<std::string> expectFilesOf(const RunInfo& info, const std::string& expectFile) {
  std::vector<std::string> files;
  auto add = [&](const std::string& file) {
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  };
  add(expectFile);
  for (const auto& run : runsOf(info)) {
    for (const auto& command : run.commands) {
      const auto& w = command.words;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "--expect" && i + 1 < w.size()) add(w[i + 1]);
        if (w[i].starts_with("--expect=")) add(w[i].substr(9));
      }
    }
  }
  return files;
}

// `text` as a Markdown code span, whatever backticks it holds.
std::string codeSpan(const std::string& text) {
  std::string fence = "`";
  while (text.find(fence) != std::string::npos) fence += '`';
  return fence.size() == 1 ? fence + text + fence : fence + " " + text + " " + fence;
}

}  // namespace

namespace {

// A column of the results page's matrix: a mode ("" for a checkpointer that has none),
// where its checkpoints were aimed (a state, or any moment) and the fault injected into
// the checkpointer, if any.
struct Column {
  std::string mode;
  CheckpointAim at;
  std::optional<int> fault;
  auto operator<=>(const Column&) const = default;
};

// Where `aim` stands among the aims: any moment first, then the states of stateNames().
std::size_t stateRank(const CheckpointAim& aim) {
  if (aim.anyMoment()) return 0;
  const auto& states = stateNames();
  return 1 + static_cast<std::size_t>(std::find(states.begin(), states.end(), aim.word()) - states.begin());
}

// The order of the page's columns: by mode, then fault (none first), then state.
bool columnBefore(const Column& a, const Column& b) {
  return std::tuple(modeRank(a.mode), a.fault.value_or(-1), stateRank(a.at)) <
         std::tuple(modeRank(b.mode), b.fault.value_or(-1), stateRank(b.at));
}

std::string heading(const Column& column) {
  const auto& [mode, at, fault] = column;
  std::string state = at.anyMoment() ? "" : "at " + at.word();
  std::string name =
      mode.empty() ? (state.empty() ? "verdict" : state) : (state.empty() ? mode : mode + " " + state);
  return fault ? name + " with " + faultLabel(*fault) : name;
}

// The page's numbered notes, one per distinct text, numbered as they are first asked for.
class Notes {
 public:
  std::string mark(const std::string& text) {
    auto found = std::find(texts_.begin(), texts_.end(), text);
    if (found == texts_.end()) found = texts_.insert(texts_.end(), text);
    return fmt::format("[{}]", found - texts_.begin() + 1);
  }
  std::string list() const {
    std::string out;
    for (std::size_t i = 0; i < texts_.size(); ++i) out += fmt::format("{}. {}\n", i + 1, texts_[i]);
    return out;
  }
  bool empty() const { return texts_.empty(); }

 private:
  std::vector<std::string> texts_;
};

std::string millis(const std::optional<double>& ms) { return ms ? fmt::format("{:.0f}", *ms) : "—"; }
std::string pages(const std::optional<long>& count) { return count ? std::to_string(*count) : "—"; }

// The command lines of one run, for the page: the one that made it, or each shard's.
std::string commandsOf(const ModeRun& run) {
  const bool ran = run.unavailable.empty();
  if (run.commands.size() == 1) return codeSpan(reproduceLine(run.commands.front().words, run.seed, ran));
  std::string lines;
  for (const auto& command : run.commands)
    lines +=
        fmt::format("{}{}", lines.empty() ? "" : "; ", codeSpan(reproduceLine(command.words, run.seed, ran)));
  return lines;
}

// The page's header: what made it, and how many results passed.
std::string pageHeader(const RunInfo& info, const std::vector<GuestResult>& results,
                       const PageExtras& extras) {
  char today[16] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  auto runs = runsOf(info);
  std::string page;
  if (runs.size() == 1) {
    const ModeRun& run = runs.front();
    std::string how = info.mode.empty() ? "" : "mode " + info.mode;
    if (info.fault) how += (how.empty() ? "" : ", ") + faultLabel(*info.fault);
    page = fmt::format("# Guests under {}{}\n\n", info.checkpointer, how.empty() ? "" : " (" + how + ")");
    std::string shards =
        run.commands.size() > 1 ? fmt::format(" {} shards,", run.commands.size()) : std::string();
    page += fmt::format("Generated on {} by{} {}: ", today, shards, commandsOf(run));
    if (!info.unavailable.empty()) {
      page += fmt::format("no guest ran: {}.", cell(info.unavailable));
    } else {
      page += passedCount(results) + ".";
    }
    page += "\n";
    if (auto missing = missingShardsText(run); !missing.empty())
      page += fmt::format("\nIncomplete: {}.\n", missing);
  } else {
    page = fmt::format("# Guests under {}, mode by mode\n\n", info.checkpointer);
    page += fmt::format("Generated on {} from {} runs of the driver, {}:\n\n", today, runs.size(),
                        passedCount(results));
    for (const auto& run : runs) {
      std::string name = run.mode.empty() ? "no mode" : run.mode;
      if (run.at.everyState())
        name += " at every state";
      else if (!run.at.anyMoment())
        name += " at " + run.at.word();
      if (run.fault) name += " with " + faultLabel(*run.fault);
      std::string missing = missingShardsText(run);
      page += fmt::format("- {}: {}{}{}\n", name, commandsOf(run),
                          run.unavailable.empty() ? "" : " (no guest ran: " + cell(run.unavailable) + ")",
                          missing.empty() ? "" : " (incomplete: " + missing + ")");
    }
  }
  if (info.platform.known()) page += "\nPlatform: " + cell(platformLine(info.platform)) + ".\n";
  for (const auto& [file, other] : info.otherPlatforms)
    page += fmt::format("\nOn another platform, {}: {}.\n", cell(file), cell(platformLine(other)));
  auto expectFiles = expectFilesOf(info, extras.expectFile);
  if (expectFiles.empty()) return page;
  std::string files;
  for (const auto& file : expectFiles) files += (files.empty() ? "" : ", ") + codeSpan(file);
  return page + fmt::format(
                    "\nA failure marked known is listed, with what is lost, in the expected-verdicts file {} "
                    "given ({}).\n",
                    runs.size() == 1 ? "the run was" : "its run was", files);
}

}  // namespace

namespace {

// The results page's matrix: a column per mode and state the results hold (and per mode
// unavailable here, with why), a row per guest, and the result in each cell.
struct Matrix {
  std::vector<Column> columns;
  std::map<Column, std::string> unavailable;  // a mode and fault (at any state) to why
  std::vector<std::string> guests;
  std::map<std::pair<std::string, Column>, const GuestResult*> resultOf;
  std::map<std::pair<std::string, Column>, std::vector<const GuestResult*>> repetitions;  // of a repeated run

  const GuestResult* at(const std::string& guest, const Column& column) const {
    auto found = resultOf.find({guest, column});
    return found == resultOf.end() ? nullptr : found->second;
  }
};

Matrix matrixOf(const RunInfo& info, const std::vector<GuestResult>& results) {
  Matrix m;
  auto addColumn = [&](const Column& column) {
    if (std::find(m.columns.begin(), m.columns.end(), column) == m.columns.end()) m.columns.push_back(column);
  };
  auto columnOf = [](const GuestResult& r) { return Column{r.mode, r.at, r.fault}; };
  for (const auto& r : results) addColumn(columnOf(r));
  for (const auto& run : runsOf(info)) {
    if (run.unavailable.empty()) continue;
    m.unavailable[{run.mode, {}, run.fault}] = run.unavailable;
    if (std::none_of(m.columns.begin(), m.columns.end(),
                     [&](const Column& c) { return c.mode == run.mode && c.fault == run.fault; }))
      addColumn({run.mode, {}, run.fault});
  }
  std::stable_sort(m.columns.begin(), m.columns.end(), columnBefore);
  for (const auto& r : results) {
    if (std::find(m.guests.begin(), m.guests.end(), r.name) == m.guests.end()) m.guests.push_back(r.name);
    m.resultOf[{r.name, columnOf(r)}] = &r;
    if (r.repetition > 0) m.repetitions[{r.name, columnOf(r)}].push_back(&r);
  }
  return m;
}

// One cell of the verdicts: pass, or the verdict with a note of its reason (and what a
// known failure loses), or n/a with why.
std::string verdictCell(const Matrix& m, const std::string& guest, const Column& column,
                        const KnownFailures& knownFailures, Notes& notes) {
  const GuestResult* found = m.at(guest, column);
  if (!found) {
    auto why = m.unavailable.find({column.mode, {}, column.fault});
    return "n/a " + notes.mark(why != m.unavailable.end()
                                   ? cell(why->second)
                                   : "not run in that mode or state (`--at all` runs a guest "
                                     "only at the states it reaches)");
  }
  // Of a repeated run: how often it failed, and why.
  if (auto runs = m.repetitions.find({guest, column}); runs != m.repetitions.end()) {
    Rate rate = rateOf(runs->second, knownFailures);
    if (rate.passed == rate.runs) return rateWords(rate);
    return rateWords(rate) + " " +
           notes.mark(fmt::format("{}, {}: {}", cell(guest), heading(column), cell(reasonsLine(rate))));
  }
  const GuestResult& r = *found;
  const VerdictKind kind = verdictKind(r, knownFailures);
  if (kind == VerdictKind::Pass) return "pass";
  std::string reason = r.reason.empty() ? "(no reason given)" : r.reason;
  if (kind == VerdictKind::KnownFailure)
    reason += " — lost: " + (r.known.empty() ? knownFailures.at(r.name) : r.known);
  return std::string(wordsOf(kind).page) + " " +
         notes.mark(fmt::format("{}, {}: {}", cell(guest), heading(column), cell(reason)));
}

std::string verdictsSection(const Matrix& m, const KnownFailures& knownFailures) {
  std::string page = "\n## Verdicts\n\n| guest |";
  for (const auto& column : m.columns) page += fmt::format(" {} |", heading(column));
  page += "\n|---|";
  for (std::size_t i = 0; i < m.columns.size(); ++i) page += "---|";
  page += "\n";
  Notes notes;
  for (const auto& guest : m.guests) {
    page += fmt::format("| {} |", cell(guest));
    for (const auto& column : m.columns)
      page += fmt::format(" {} |", verdictCell(m, guest, column, knownFailures, notes));
    page += "\n";
  }
  if (!notes.empty()) page += fmt::format("\n{}", notes.list());
  return page;
}

// What each fault of the columns does, where there are any.
std::string faultsSection(const Matrix& m, const std::string& checkpointer) {
  std::set<int> faults;
  for (const auto& column : m.columns) {
    if (column.fault) faults.insert(*column.fault);
  }
  if (faults.empty()) return "";
  std::string page = fmt::format("\n## Faults\n\nEach fault {} in the columns that name it:\n\n",
                                 faultInjector(checkpointer));
  for (int code : faults) {
    const FaultWords fault = faultWords(code);
    page += fmt::format("- {}: {}\n", fault.label,
                        fault.what.empty() ? "a code the driver does not know" : cell(fault.what));
  }
  return page;
}

// The times and pages of one column's cycles, a row per guest and cycle; the pre-dumps'
// column only where there were any. Empty for a column that took no checkpoints.
std::string timesTable(const Matrix& m, const Column& column) {
  std::vector<std::pair<std::string, const CheckpointRecord*>> rows;  // guest, cycle
  bool preDumped = false;
  for (const auto& guest : m.guests) {
    const GuestResult* found = m.at(guest, column);
    if (!found) continue;
    for (const auto& c : found->checkpoints) {
      rows.emplace_back(guest, &c);
      preDumped = preDumped || !c.preDumps.empty();
    }
  }
  if (rows.empty()) return "";
  std::string times = fmt::format(
      "\n### {}\n\n| guest | cycle |{} dump (ms) | pages written | restore (ms) "
      "|\n|---|---|{}---|---|---|\n",
      heading(column), preDumped ? " pre-dumps (ms, pages) |" : "", preDumped ? "---|" : "");
  for (const auto& [guest, c] : rows) {
    // In a mode where the guest runs on from its dump, and after a dump that failed, there
    // is no restore to time.
    std::string restore =
        !c->failed.empty() || modeRunsOn(column.mode) ? "none (runs on)" : millis(c->restoreMs);
    std::string dump = c->failed.empty() ? millis(c->dumpMs)
                                         : fmt::format("{}, failed: {}", millis(c->dumpMs), cell(c->failed));
    std::string pre;
    for (const auto& p : c->preDumps)
      pre += fmt::format("{}{:.0f} ms, {} pages", pre.empty() ? "" : "; ", p.ms, pages(p.pagesWritten));
    if (preDumped) pre = fmt::format(" {} |", pre.empty() ? std::string("—") : pre);
    times += fmt::format("| {} | {} |{} {} | {} | {} |\n", cell(guest), c->cycle, pre, dump,
                         pages(c->pagesWritten), restore);
  }
  return times;
}

}  // namespace

std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures, const PageExtras& extras) {
  const Matrix m = matrixOf(info, results);
  std::string page = pageHeader(info, results, extras) + verdictsSection(m, knownFailures) +
                     ratesSection(info, results, knownFailures) + faultsSection(m, info.checkpointer);
  std::string times;
  for (const auto& column : m.columns) times += timesTable(m, column);
  if (!times.empty()) {
    page += "\n## Times and pages\n\n" + chartParagraph(extras.chart, extras.noChart) +
            "Per guest and cycle: each pre-dump's time and the pages it wrote, then the dump's time and the "
            "pages it wrote (the checkpointer's own count, where it gives one), and the restore's time.\n" +
            times;
  }
  return page;
}

std::optional<double> meanOf(const std::vector<std::optional<double>>& ms) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& one : ms) {
    if (!one) continue;
    sum += *one;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

TimesChart timesChart(const std::vector<ChartSide>& sides) {
  std::vector<Matrix> matrices;
  std::vector<Column> columns;
  std::vector<std::string> guests;
  TimesChart chart;
  for (const auto& side : sides) {
    matrices.push_back(matrixOf(*side.info, *side.results));
    for (const auto& column : matrices.back().columns) {
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    }
    for (const auto& guest : matrices.back().guests) {
      if (std::find(guests.begin(), guests.end(), guest) == guests.end()) guests.push_back(guest);
    }
  }
  std::stable_sort(columns.begin(), columns.end(), columnBefore);
  for (const char* step : {"dump", "restore"}) {
    for (const auto& side : sides)
      chart.series.push_back(side.label.empty() ? step : step + (", " + side.label));
  }
  for (const auto& column : columns) {
    TimesChart::Panel panel{.heading = heading(column)};
    for (const auto& guest : guests) {
      TimesChart::Row row{.guest = guest, .ms = std::vector<std::optional<double>>(chart.series.size())};
      bool found = false;
      for (std::size_t i = 0; i < matrices.size(); ++i) {
        const GuestResult* r = matrices[i].at(guest, column);
        if (!r || r->checkpoints.empty()) continue;
        found = true;
        std::vector<std::optional<double>> dumps, restores;
        for (const auto& c : r->checkpoints) {
          dumps.push_back(c.dumpMs);
          restores.push_back(c.restoreMs);
        }
        // In a mode where the guest runs on from its dump there is no restore to time.
        if (modeRunsOn(column.mode)) restores.clear();
        row.ms[i] = meanOf(dumps);
        row.ms[sides.size() + i] = meanOf(restores);
      }
      if (found) panel.rows.push_back(std::move(row));
    }
    if (!panel.rows.empty()) chart.panels.push_back(std::move(panel));
  }
  return chart;
}

TimesChart timesChart(const RunInfo& info, const std::vector<GuestResult>& results) {
  TimesChart chart = timesChart({ChartSide{"", &info, &results}});
  chart.title =
      fmt::format("Dump and restore times under {} (ms, the mean of each guest's cycles)", info.checkpointer);
  return chart;
}

std::string chartParagraph(const std::string& chart, const std::string& noChart) {
  if (!chart.empty())
    return fmt::format(
        "![The dump and restore times per guest and mode, each the mean of its cycles]({})\n\n",
        markdownLink(chart));
  if (!noChart.empty()) return fmt::format("No chart of the times: {}.\n\n", cell(noChart));
  return "";
}

std::string markdownLink(const std::string& file) {
  std::string link;
  for (unsigned char c : file) {
    if (std::isalnum(c) || std::strchr("-._~/", c))
      link += static_cast<char>(c);
    else
      link += fmt::format("%{:02X}", c);
  }
  return link;
}

std::string markdownCell(const std::string& text) { return cell(text); }
std::string markdownCode(const std::string& text) { return codeSpan(text); }
std::string columnHeading(const std::string& mode, const CheckpointAim& at, std::optional<int> fault) {
  return heading({mode, at, fault});
}
std::pair<std::size_t, std::size_t> columnOrder(const std::string& mode, const CheckpointAim& at) {
  return {modeRank(mode), stateRank(at)};
}

}  // namespace driver
