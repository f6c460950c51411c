#include <fmt/format.h>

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
  // "loops": whether it runs without end, so that a soak runs it.
  fmt::print("{:<18} {:>6}  {:<5}  {:<10}  {:<8}  {:<9}  {:<17}  {}\n", "guest", "window", "loops",
             "namespaces", "output", "built", "states", "description");
  for (const auto& entry : all) {
    std::string namespaces;
    for (const auto& ns : namespacesOf(entry)) namespaces += (namespaces.empty() ? "" : ",") + ns;
    std::string states;
    for (const auto& state : entry.states) states += (states.empty() ? "" : ",") + state;
    fmt::print("{:<18} {:>4g} s  {:<5}  {:<10}  {:<8}  {:<9}  {:<17}  {}\n", entry.name, windowSeconds(entry),
               suite::judges::soaks(entry) ? "yes" : "no", namespaces, outputKind(entry.output),
               suite::judges::isBuilt(entry) ? "yes" : "not built", states.empty() ? "-" : states,
               entry.description);
  }
  return 0;
}

}  // namespace driver
