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

namespace {

// Whether the kernel lists each thread's children in /proc/PID/task/TID/children.
bool childrenFiles() {
  static const bool present = ::access("/proc/thread-self/children", R_OK) == 0;
  return present;
}

// The children of `pid` from its threads' children files: a child is listed under the
// thread that started it, or under another thread of the process once that one ended.
std::vector<pid_t> childrenFromFiles(pid_t pid) {
  std::vector<pid_t> children;
  for (pid_t tid : threads(pid)) {
    auto text = readText(base(pid) + "/task/" + std::to_string(tid) + "/children");
    if (!text) continue;
    std::istringstream in(*text);
    for (pid_t child; in >> child;) children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t pid) {
  if (childrenFiles()) return childrenFromFiles(pid);
  // Without children files: every process's parent, read from its status.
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

std::optional<std::vector<pid_t>> descendantsOf(pid_t pid) {
  if (!childrenFiles()) return std::nullopt;
  auto walk = [pid] {
    std::vector<pid_t> found;
    std::vector<pid_t> parents = {pid};
    while (!parents.empty()) {
      pid_t parent = parents.back();
      parents.pop_back();
      for (pid_t child : childrenFromFiles(parent)) {
        found.push_back(child);
        parents.push_back(child);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // A process that ends while the tree is read hands its children to a reaper whose
  // list may have been read already, and a thread that ends hands its own to another
  // thread: the tree is read again until two reads agree, as they do unless processes
  // end or start meanwhile.
  std::vector<pid_t> found = walk();
  for (int read = 1; read < 4; ++read) {
    std::vector<pid_t> again = walk();
    if (again == found) break;
    found = std::move(again);
  }
  return found;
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
