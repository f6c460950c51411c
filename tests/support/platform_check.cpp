/*
 * Turns the JSON of a platform check into one result per process, from which the deadline,
 * environment and choice of criu are derived. The first platformCheck() call reads the fixture's
 * file or, failing that, runs the check; later calls reuse the result. Text that is missing or not
 * a JSON object leaves `usable` false with a reason.
 */
#include "platform_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "spawn.hpp"

namespace suite::test {

namespace {

// The check's JSON: the fixture's file, or, without it, what a check run now writes.
std::string checkJson() {
  std::ifstream fixture(SUITE_PLATFORM_FILE);
  if (fixture) return std::string(std::istreambuf_iterator<char>(fixture), {});
  if (std::string(SUITE_DRIVER_BINARY).empty()) return "";
  auto file =
      std::filesystem::temp_directory_path() / ("platform-check-" + std::to_string(getpid()) + ".json");
  // The outcome of the run is not looked at: if it wrote no file, the text read below is empty and
  // readCheck() reports that there are no facts.
  spawn({.argv = {SUITE_DRIVER_BINARY, "check", "--json", file.string()},
         .output = Sink::null(),
         .timeout = 600s});
  std::ifstream written(file);
  std::string text(std::istreambuf_iterator<char>(written), {});
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return text;
}

PlatformCheck readCheck() {
  PlatformCheck check;
  if (std::string(SUITE_DRIVER_BINARY).empty()) {
    check.reason = "built without the tools: no guest-driver to check the platform with";
    return check;
  }
  // With exceptions off, bad or empty text gives a discarded value, which is not an object.
  auto doc = nlohmann::json::parse(checkJson(), nullptr, false);
  if (!doc.is_object()) {
    check.reason = "guest-driver check wrote no facts (" SUITE_PLATFORM_FILE ")";
    return check;
  }
  check.usable = doc.value("usable", false);
  check.reason = doc.value("reason", "");
  // Held here: the loop's range would otherwise refer to a temporary already gone.
  const nlohmann::json environment = doc.value("environment", nlohmann::json::object());
  for (const auto& [name, value] : environment.items()) check.environment[name] = value.get<std::string>();
  if (auto probe = doc.find("probe"); probe != doc.end() && probe->is_object()) {
    check.probeDump = Duration(probe->value("dumpMs", 0L));
    check.probeRestore = Duration(probe->value("restoreMs", 0L));
  }
  return check;
}

}  // namespace

Duration PlatformCheck::criuDeadline(Duration floor) const {
  // Probe times of 20 ms and 30 ms give 5 s, so a floor of 10 s would win; without a probe the
  // floor stands.
  return std::max(floor, 100 * (probeDump + probeRestore));
}

std::map<std::string, std::optional<std::string>> PlatformCheck::withCriuEnvironment(
    std::map<std::string, std::optional<std::string>> env) const {
  // The check's value replaces one the caller set under the same name.
  for (const auto& [name, value] : environment) env[name] = value;
  return env;
}

const PlatformCheck& platformCheck() {
  static const PlatformCheck check = readCheck();
  return check;
}

std::optional<Criu> usableCriu(std::string* why) {
  const auto& check = platformCheck();
  if (!check.usable) {
    if (why) *why = check.reason;
    return std::nullopt;
  }
  auto criu = Criu::find(why);
  if (!criu) return criu;
  // The one way around a fault the check takes.
  auto fault = check.environment.find("CRIU_FAULT");
  // Compared as a whole NAME=VALUE; with another fault value criu is returned unchanged.
  if (fault != check.environment.end() && "CRIU_FAULT=" + fault->second == Criu::kNoBreakpoints)
    return criu->withoutBreakpoints();
  return criu;
}

}  // namespace suite::test
