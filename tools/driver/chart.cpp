/*
 * Turns a table of times into an SVG by writing a gnuplot script in memory and feeding it to a
 * gnuplot process on standard input. drawChart() leads: it stops early for a chart without times
 * or a page that is no regular file, has gnuplotScript() build the text, and captures the SVG from
 * the process's output. The chart file is opened only after that output is accepted, so a failed
 * drawing leaves an older chart as it was. Failures of gnuplot or of writing come back as text in
 * whyNot.
 */
#include "chart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "fd.hpp"
#include "spawn.hpp"
#include "text.hpp"

namespace driver {

namespace {

using namespace std::chrono_literals;

// `text` as a gnuplot string in single quotes (in which only a doubled quote is special),
// on one line and valid UTF-8.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : escapeInvalidUtf8(text)) {
    // "it's" becomes 'it''s'. A line break becomes a space, because the string stands inside a
    // one-line gnuplot command that the break would cut short.
    if (c == '\'')
      out += "''";
    else
      out += c == '\n' || c == '\r' ? ' ' : c;
  }
  out += '\'';
  return out;
}

// `text` as one column of a data block: in double quotes, with none inside.
std::string dataWord(const std::string& text) {
  std::string out = "\"";
  // The quotes keep a guest name with spaces in one column; a line break left in would end the row
  // early.
  for (char c : escapeInvalidUtf8(text)) out += c == '"' || c == '\n' || c == '\r' ? '\'' : c;
  out += '"';
  return out;
}

// A panel's times as a data block named `$panelN`, a line per guest, a column per series.
std::string dataBlock(const TimesChart& chart, const TimesChart::Panel& panel, std::size_t n) {
  std::string block = fmt::format("$panel{} << EOD\nguest", n);
  // The header row names the columns: series i stands in column i + 2, after the guest, and the
  // plot command takes its key from these names.
  for (const auto& series : chart.series) block += fmt::format(" {}", dataWord(series));
  block += "\n";
  for (const auto& row : panel.rows) {
    block += dataWord(row.guest);
    for (std::size_t i = 0; i < chart.series.size(); ++i) {
      // A row shorter than the series list is padded, and a missing time still fills its column,
      // so later values stay under their own series: 12.34 and none give "12.3 NaN".
      auto ms = i < row.ms.size() ? row.ms[i] : std::nullopt;
      block += ms ? fmt::format(" {:.1f}", *ms) : std::string(" NaN");
    }
    block += "\n";
  }
  return block + "EOD\n";
}

// Shared by empty() and gnuplotScript(), so a chart that is not empty has at least one panel in
// its script.
bool hasTimes(const TimesChart::Panel& panel) {
  return std::any_of(panel.rows.begin(), panel.rows.end(), [](const TimesChart::Row& row) {
    return std::any_of(row.ms.begin(), row.ms.end(), [](const auto& ms) { return ms.has_value(); });
  });
}

// A descriptor holding `text` from its start, for a program's standard input.
suite::Fd inputOf(const std::string& text) {
  suite::Fd fd(memfd_create("gnuplot-script", MFD_CLOEXEC));
  // Writing leaves the offset at the end; without the seek back, gnuplot would read an empty
  // script.
  if (!fd || !suite::writeAll(fd.get(), text.data(), text.size()) || lseek(fd.get(), 0, SEEK_SET) != 0)
    return suite::Fd();
  return fd;
}

// The last line gnuplot wrote on its standard error, for a reason.
std::string lastLine(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  // After the trimming, "warning\nbad range\n" gives "bad range"; text of a single line is
  // returned whole, and blank text gives "".
  auto at = rest.rfind('\n');
  return escapeInvalidUtf8(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

}  // namespace

bool TimesChart::empty() const { return std::none_of(panels.begin(), panels.end(), hasTimes); }

std::string gnuplotScript(const TimesChart& chart) {
  std::vector<const TimesChart::Panel*> shown;
  std::size_t widest = 1;
  for (const auto& panel : chart.panels) {
    if (!hasTimes(panel)) continue;
    shown.push_back(&panel);
    widest = std::max(widest, panel.rows.size());
  }
  const std::size_t bars = widest * std::max<std::size_t>(1, chart.series.size());
  // Ten guests with two series make 20 bars, 160 + 320 = 480, raised to 800; 50 guests make 100
  // bars and 1760; 200 guests would need 6560 and are held at 2400.
  const std::size_t width = std::clamp<std::size_t>(160 + 16 * bars, 800, 2400);
  const std::size_t height = 60 + 280 * std::max<std::size_t>(1, shown.size());
  std::string script = fmt::format(
      "set terminal svg size {},{} noenhanced font 'sans,11' background '#ffffff'\n"
      "set style data histograms\n"
      "set style histogram clustered gap 1\n"
      "set style fill solid 0.85 border -1\n"
      "set boxwidth 0.9\n"
      "set key outside right top vertical\n"
      "set ylabel 'ms'\n"
      "set yrange [0:*]\n"
      "set grid ytics\n"
      "set xtics rotate by -30 nomirror\n",
      width, height);
  // Blocks are numbered from 1 over the shown panels, not over all panels; the plot loop below
  // must count the same way to find its data.
  for (std::size_t i = 0; i < shown.size(); ++i) script += dataBlock(chart, *shown[i], i + 1);
  script += fmt::format("set multiplot layout {},1 title {}\n", shown.size(), quoted(chart.title));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The groups of bars sit at 0, 1, 2 and so on, so three guests get the range -0.6 to 2.6, the
    // same margin at both ends.
    script += fmt::format("set title {}\nset xrange [-0.6:{}]\n", quoted(shown[i]->heading),
                          static_cast<double>(shown[i]->rows.size()) - 0.4);
    script += fmt::format("plot for [s=2:{}] $panel{} using s:xtic(1) title columnheader(s)\n",
                          chart.series.size() + 1, i + 1);
  }
  return script + "unset multiplot\n";
}

std::filesystem::path chartBeside(const std::filesystem::path& page) {
  std::filesystem::path chart = page;
  std::string name = page.filename().string();
  // "report.md" gives "report-times.svg", while "notes.txt" keeps its suffix and gives
  // "notes.txt-times.svg".
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  return chart.replace_filename(name + "-times.svg");
}

DrawnChart drawChart(const TimesChart& chart, const std::filesystem::path& page) {
  if (chart.empty()) return {};
  std::error_code error;
  // A page that does not exist yet passes; something like a terminal or a pipe is refused, before
  // gnuplot is started.
  auto status = std::filesystem::status(page, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return {"", "the page is not a file that a chart can be put beside"};
  suite::Fd script = inputOf(gnuplotScript(chart));
  if (!script) return {"", fmt::format("its script cannot be handed to gnuplot: {}", strerror(errno))};
  auto drawn = suite::spawn({.argv = {"gnuplot"},
                             .input = script.get(),
                             .output = suite::Sink::capture(),
                             .errors = suite::Sink::capture(),
                             .timeout = 60s});
  if (drawn.launchError && drawn.launchError->error == ENOENT)
    return {"",
            "gnuplot is not installed (on Debian: apt-get install gnuplot-nox, as scripts/setup.sh does)"};
  if (drawn.launchError) return {"", drawn.launchError->text};
  // A successful exit is not enough: the closing tag shows that the SVG was written to its end.
  if (!drawn.succeeded() || drawn.output.find("</svg>") == std::string::npos) {
    std::string why = drawn.timedOut ? "it took more than 60 s" : drawn.status.describe();
    if (auto line = lastLine(drawn.errors); !line.empty()) why += ": " + line;
    return {"", "gnuplot failed (" + why + ")"};
  }
  const auto file = chartBeside(page);
  suite::Fd out(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644));
  if (!out || !suite::writeAll(out.get(), drawn.output.data(), drawn.output.size()))
    return {"", fmt::format("{} cannot be written: {}", file.string(), strerror(errno))};
  // Only the name, without the directory, so that the page's link is relative and holds when both
  // files move together.
  return {file.filename().string(), ""};
}

}  // namespace driver
