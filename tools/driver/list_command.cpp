#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "judges/catalog.hpp"

namespace driver {

namespace {

using suite::judges::GuestEntry;

std::string outputKind(suite::Output output) {
  switch (output) {
    case suite::Output::Pipe:
      return "pipe";
    case suite::Output::File:
      return "file";
    case suite::Output::Terminal:
      return "terminal";
  }
  return "unknown";
}

// The namespaces a guest runs in of its own: always a PID namespace, an IPC one for the
// guests with fixed System V keys.
std::vector<std::string> namespacesOf(const GuestEntry& entry) {
  std::vector<std::string> namespaces = {"pid"};
  if (entry.privateIpc) namespaces.push_back("ipc");
  return namespaces;
}

double windowSeconds(const GuestEntry& entry) { return std::chrono::duration<double>(entry.window).count(); }

// `rows` as lines of columns two spaces apart, each column as wide as its widest cell (at
// least as wide as `least` gives) but the last, which is left as it is; the window
// (the second column) to the right.
std::string alignedColumns(const std::vector<std::vector<std::string>>& rows,
                           std::vector<std::size_t> least) {
  std::vector<std::size_t> width = std::move(least);
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t i = 0; i + 1 < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += i == 1 ? " " : "  ";
      if (i + 1 == row.size())
        line += row[i];
      else if (i == 1)
        line += fmt::format("{:>{}}", row[i], width[i]);
      else
        line += fmt::format("{:<{}}", row[i], width[i]);
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

// Every guest: a table on the terminal, or with `json` an array of objects.
int listCommand(bool json) {
  const auto& all = suite::judges::catalog();
  if (json) {
    nlohmann::json guests = nlohmann::json::array();
    for (const auto& entry : all) {
      guests.push_back({{"name", entry.name},
                        {"description", entry.description},
                        {"program", entry.program},
                        {"window", windowSeconds(entry)},
                        {"loops", suite::judges::soaks(entry)},
                        {"namespaces", namespacesOf(entry)},
                        {"output", outputKind(entry.output)},
                        {"built", suite::judges::isBuilt(entry)},
                        {"states", entry.states}});
    }
    fmt::print("{}\n", guests.dump(2));
    return 0;
  }
  // "loops": whether it runs without end, so that a soak runs it. Each column as wide as
  // its widest cell, so that the description starts at one place on every line.
  std::vector<std::vector<std::string>> rows = {
      {"guest", "window", "loops", "namespaces", "output", "built", "states", "description"}};
  for (const auto& entry : all) {
    std::string namespaces;
    for (const auto& ns : namespacesOf(entry)) namespaces += (namespaces.empty() ? "" : ",") + ns;
    std::string states;
    for (const auto& state : entry.states) states += (states.empty() ? "" : ",") + state;
    rows.push_back({entry.name, fmt::format("{:g} s", windowSeconds(entry)),
                    suite::judges::soaks(entry) ? "yes" : "no", namespaces, outputKind(entry.output),
                    suite::judges::isBuilt(entry) ? "yes" : "not built", states.empty() ? "-" : states,
                    entry.description});
  }
  fmt::print("{}", alignedColumns(rows, {18}));
  return 0;
}

}  // namespace driver
