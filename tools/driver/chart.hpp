// A chart of checkpoint times beside a Markdown page: an SVG file drawn by gnuplot, which
// the page links to. A panel per mode and state, in it a group of bars per guest, a bar
// per series ("dump", "restore"; a comparison's "dump, old", "dump, new", ...).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace driver {

struct TimesChart {
  std::string title;
  std::vector<std::string> series;
  struct Row {
    std::string guest;
    std::vector<std::optional<double>> ms;  // one per series; none: no such time
  };
  struct Panel {
    std::string heading;
    std::vector<Row> rows;
  };
  std::vector<Panel> panels;

  // Whether it has any time to show.
  bool empty() const;
};

// The gnuplot script that draws `chart` as SVG on its standard output; every text in it
// is quoted for gnuplot, and no file is named.
std::string gnuplotScript(const TimesChart& chart);

// Where the chart of the page at `page` goes: beside it, "NAME-times.svg" for a page
// "NAME.md" (or "NAME" of another suffix).
std::filesystem::path chartBeside(const std::filesystem::path& page);

// The chart drawn beside a page: its file's name, as the page links to it, or why there
// is none (gnuplot is not installed, it failed, the file cannot be written).
struct DrawnChart {
  std::string file;
  std::string whyNot;
};
// Draws `chart` with gnuplot (the one on PATH) into chartBeside(page), within a deadline.
// Nothing is drawn, and nothing said, for a chart with no times.
DrawnChart drawChart(const TimesChart& chart, const std::filesystem::path& page);

}  // namespace driver
