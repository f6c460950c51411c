// What a run prints on the terminal: a verdict line per guest, the summary table, the
// live lines, the moments of the checkpoints and the soak's figures.
#include <fmt/format.h>

#include <algorithm>

#include "repeat.hpp"
#include "report.hpp"

namespace driver {

namespace {

// The checkpoints of `r` that failed as the fault injected meant them to.
std::size_t failedCheckpoints(const GuestResult& r) {
  // A checkpoint counts as failed when its `failed` text is non-empty. The fault itself isn't
  // looked at here, so the caller asks only about results that passed.
  return static_cast<std::size_t>(std::count_if(r.checkpoints.begin(), r.checkpoints.end(),
                                                [](const auto& c) { return !c.failed.empty(); }));
}

}  // namespace

// `known` affects only the leading verdict word. Whether progress figures or the reason follow is
// decided by `r.passed()` alone. The line has no newline at its end.
std::string verdictLine(const GuestResult& r, const KnownFailures& known) {
  // The name is padded to 18 columns but not cut, so a longer name pushes the rest of its line to
  // the right.
  std::string line = fmt::format("{} {:<18} ", wordsOf(verdictKind(r, known)).line, r.name);
  // Aimed at a state: the line says which.
  if (!r.at.anyMoment()) line += fmt::format("at {}: ", r.at.word());
  if (r.passed()) {
    line += fmt::format("progress {} (at least {}), {} cycle(s), ", r.progress, r.minProgress, r.cycles);
    // Left running by dumps that failed as the fault meant them to.
    if (std::size_t failed = failedCheckpoints(r); failed > 0)
      line += fmt::format("{} failed dump(s) left it running, ", failed);
    line += fmt::format("{:.1f} s", r.seconds);
  } else {
    line += r.reason;
  }
  // Added after either branch, so a passing guest with something kept shows it too.
  if (!r.kept.empty()) line += fmt::format(" [kept in {}]", r.kept);
  return line;
}

// Builds the table in two passes over the results: one to find the widest label, one to print.
// Both use the same `label`, so the first column fits its longest entry. No results still give the
// header and the count.
std::string summaryTable(const std::vector<GuestResult>& results, const KnownFailures& known) {
  if (repeated(results)) return rateTable(results, known);
  // A guest aimed at a state is named with it ("pty-echo at read"), and with its mode
  // where the results hold several ("pty-echo in lazy-pages", as merged runs do).
  bool modes = std::any_of(results.begin(), results.end(),
                           [&](const GuestResult& r) { return r.mode != results.front().mode; });
  // Comparing with the first result is enough to tell whether faults differ. With no results the
  // lambda isn't called, so `front()` isn't reached.
  bool faults = std::any_of(results.begin(), results.end(),
                            [&](const GuestResult& r) { return r.fault != results.front().fault; });
  auto label = [&](const GuestResult& r) { return rowName(r.name, r.mode, r.at, r.fault, modes, faults); };
  // 18 is the minimum: a longest label of 25 bytes widens the column to 25, shorter ones leave it
  // at 18.
  std::size_t width = 18;
  for (const auto& r : results) width = std::max(width, label(r).size());
  std::string table = fmt::format("{:<{}} {:<16} {:>10} {:>7} {:>7}  {}\n", "guest", width, "verdict",
                                  "progress", "cycles", "seconds", "reason");
  for (const auto& r : results) {
    table += fmt::format("{:<{}} {:<16} {:>10} {:>7} {:>7.1f}  {}\n", label(r), width,
                         wordsOf(verdictKind(r, known)).table, r.progress, r.cycles, r.seconds, r.reason);
  }
  table += passedCount(results) + "\n";
  return table;
}

std::vector<std::string> progressLines(const std::vector<Live>& live, std::size_t done, std::size_t total,
                                       std::size_t width) {
  std::vector<std::string> lines = {fmt::format("[{}/{}] done, {} running", done, total, live.size())};
  for (const auto& l : live) {
    lines.push_back(fmt::format("  {:<18} progress {} (at least {})", l.name, l.progress, l.minProgress));
  }
  for (auto& line : lines) {
    // The cut counts bytes and leaves room for the dots: at width 80, a 90-byte line keeps 77 and
    // gains "...". The `width > 3` test keeps the unsigned subtraction from wrapping, and narrower
    // widths leave lines whole.
    if (line.size() > width && width > 3) line = line.substr(0, width - 3) + "...";
  }
  return lines;
}

std::string checkpointMoments(const GuestResult& r) {
  if (r.checkpoints.empty()) return "";
  auto seconds = [](double ms) { return fmt::format("{:.2f} s", ms / 1000); };
  std::string drawn;
  std::string wall;
  bool anyDrawn = false;
  for (const auto& c : r.checkpoints) {
    // Both lists grow by one entry per turn, so `wall` being empty marks the first turn for both.
    // This has to be read before `wall` is appended to.
    const char* comma = wall.empty() ? "" : ", ";
    drawn += fmt::format("{}{}", comma, c.drawnMs ? seconds(*c.drawnMs) : std::string("asked for"));
    wall += fmt::format("{}{}", comma, seconds(c.momentMs));
    anyDrawn = anyDrawn || c.drawnMs.has_value();
  }
  std::string plural = r.checkpoints.size() > 1 ? "s" : "";
  // One drawn moment is enough for the longer form below, where the others read "asked for" in
  // their place.
  if (!anyDrawn)
    return fmt::format(" [checkpoint{} asked for by the guest, at {} by the wall clock]", plural, wall);
  return fmt::format(" [checkpoint{} at {} of the guest's own time; by the wall clock {}]", plural, drawn,
                     wall);
}

// Distinct names decide the wording: six results over three guests with five passes give "5 of 6
// runs passed, of 3 guests", while six different names give "5 of 6 guests passed".
std::string passedCount(const std::vector<GuestResult>& results) {
  std::size_t passed = 0;
  std::vector<std::string> guests;
  for (const auto& r : results) {
    passed += r.passed();
    if (std::find(guests.begin(), guests.end(), r.name) == guests.end()) guests.push_back(r.name);
  }
  if (guests.size() == results.size()) return fmt::format("{} of {} guests passed", passed, results.size());
  return fmt::format("{} of {} runs passed, of {} guest{}", passed, results.size(), guests.size(),
                     guests.size() == 1 ? "" : "s");
}

std::string soakFigures(const std::vector<GuestResult>& results) {
  std::string lines;
  for (const auto& r : results) {
    // A change needs both ends, so a guest with only one reading is left out.
    if (!r.soakStart || !r.soakEnd) continue;
    const auto& a = *r.soakStart;
    const auto& b = *r.soakEnd;
    lines += fmt::format(
        "  {:<18} descriptors {} -> {}, threads {} -> {}, memory {} -> {} KiB, zombies {} -> {}\n", r.name,
        a.descriptors, b.descriptors, a.threads, b.threads, a.residentKiB, b.residentKiB, a.zombies,
        b.zombies);
  }
  // The heading is added last, so that results without soak readings give an empty string.
  return lines.empty() ? "" : "soak, start -> end:\n" + lines;
}

}  // namespace driver
