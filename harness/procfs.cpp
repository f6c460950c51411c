#include "procfs.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace suite::proc {

namespace {

std::string base(pid_t pid) { return "/proc/" + std::to_string(pid); }

bool isNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string link(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> statusField(pid_t pid, const std::string& name) {
  std::ifstream in(base(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      auto value = line.substr(name.size() + 1);
      auto first = value.find_first_not_of(" \t");
      return first == std::string::npos ? std::string() : value.substr(first);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> signalSet(pid_t pid, const std::string& name) {
  auto value = statusField(pid, name);
  if (!value) return std::nullopt;
  return std::stoull(*value, nullptr, 16);
}

namespace {

// The last number of a status field that lists one per PID namespace, outermost first.
pid_t innermost(pid_t pid, const char* name) {
  auto field = statusField(pid, name);
  if (!field || field->empty()) return 0;
  auto at = field->find_last_of(" \t");
  try {
    return static_cast<pid_t>(std::stol(at == std::string::npos ? *field : field->substr(at + 1)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

pid_t namespacePid(pid_t pid) { return innermost(pid, "NSpid"); }
pid_t namespaceSession(pid_t pid) { return innermost(pid, "NSsid"); }

std::vector<pid_t> threads(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base(pid) + "/task", error)) {
    std::string name = entry.path().filename();
    if (isNumber(name)) tids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::map<int, std::string> openFiles(pid_t pid) {
  std::map<int, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base(pid) + "/fd", error)) {
    std::string name = entry.path().filename();
    if (isNumber(name)) files[std::stoi(name)] = link(entry.path());
  }
  return files;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename();
    if (!isNumber(name)) continue;
    auto parent = statusField(static_cast<pid_t>(std::stol(name)), "PPid");
    if (parent && std::stol(*parent) == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::optional<std::string> statField(pid_t pid, int field) {
  auto text = readText(base(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces: count after it.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  if (field == 1) return text->substr(0, text->find(' '));
  if (field == 2) return text->substr(text->find('(') + 1, close - text->find('(') - 1);
  std::istringstream rest(text->substr(close + 2));
  std::string value;
  for (int i = 3; i <= field; ++i) {
    if (!(rest >> value)) return std::nullopt;
  }
  return value;
}

std::optional<char> state(pid_t pid) {
  auto value = statField(pid, 3);
  if (!value || value->empty()) return std::nullopt;
  return (*value)[0];
}

std::optional<int> zombieStatus(pid_t pid) {
  auto value = statField(pid, 52);
  if (!value) return std::nullopt;
  return std::stoi(*value);
}

std::optional<long> residentKiB(pid_t pid) {
  auto value = statusField(pid, "VmRSS");
  if (!value) return std::nullopt;
  return std::stol(*value);
}

std::vector<std::string> environment(pid_t pid) {
  std::vector<std::string> entries;
  auto text = readText(base(pid) + "/environ");
  if (!text) return entries;
  std::string entry;
  for (char c : *text) {
    if (c == '\0') {
      entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) entries.push_back(entry);
  return entries;
}

std::string executable(pid_t pid) { return link(base(pid) + "/exe"); }

}  // namespace suite::proc
