#include "expected.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace driver {

Expectations readExpectations(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Expectations expected;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name;
    std::string verdict;
    if (!(words >> name)) continue;
    if (!(words >> verdict) || (verdict != "pass" && verdict != "fail")) {
      throw std::runtime_error(
          fmt::format("{}:{}: expected \"NAME pass\" or \"NAME fail REASON\"", path, number));
    }
    Expectation e;
    e.pass = verdict == "pass";
    std::getline(words >> std::ws, e.reason);
    if (!e.pass && e.reason.empty()) {
      throw std::runtime_error(fmt::format("{}:{}: a known failure needs its reason", path, number));
    }
    expected[name] = e;
  }
  return expected;
}

std::vector<std::string> differences(const Expectations& expected, const std::vector<GuestResult>& results) {
  std::vector<std::string> found;
  for (const auto& r : results) {
    auto at = expected.find(r.name);
    bool expectPass = at == expected.end() || at->second.pass;
    if (r.passed && !expectPass) {
      found.push_back(fmt::format("{} passed, but is listed as failing ({})", r.name, at->second.reason));
    } else if (!r.passed && expectPass) {
      found.push_back(fmt::format("{} failed, and is expected to pass: {}", r.name, r.reason));
    }
  }
  return found;
}

}  // namespace driver
