/*
 * Reads System V IPC tables by running a command through nsenter in another process's IPC
 * namespace. A lookup by key runs cat on the table there, splits the captured text into rows keyed
 * by the header's column names, then scans them.
 */
#include "sysvipc.hpp"

#include <sstream>

namespace suite::sysvipc {

Result runInNamespaceOf(pid_t pid, const std::vector<std::string>& command, Duration timeout) {
  Options options;
  options.args = {"--ipc=/proc/" + std::to_string(pid) + "/ns/ipc", "--"};
  options.args.insert(options.args.end(), command.begin(), command.end());
  auto tool = Guest::start("/usr/bin/nsenter", options);
  Result result;
  result.status = tool.waitForExit(timeout);
  // The pipes may still hold the last output when the exit report arrives.
  tool.kill();
  result.output = tool.output();
  result.errors = tool.errors();
  return result;
}

std::vector<Row> parseTable(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> columns;
  if (std::getline(lines, line)) {
    std::istringstream header(line);
    for (std::string column; header >> column;) columns.push_back(column);
  }
  std::vector<Row> rows;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Row row;
    std::string field;
    // Pairs by position: header "key shmid" over "9979 0" gives key=9979, shmid=0. Fields beyond
    // the header are dropped, and a short line leaves its last columns out.
    for (size_t i = 0; i < columns.size() && fields >> field; ++i) row[columns[i]] = field;
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<Row>> table(pid_t pid, const std::string& name) {
  Result read = runInNamespaceOf(pid, {"/bin/cat", "/proc/sysvipc/" + name});
  if (!read.status || *read.status != ExitStatus::exitedWith(0)) return std::nullopt;
  return parseTable(read.output);
}

// An unreadable table and an absent key both give nullopt; call table() to tell them apart.
std::optional<Row> find(pid_t pid, const std::string& name, key_t key) {
  auto rows = table(pid, name);
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    // Compared as text, which works because the kernel prints keys in signed decimal, as to_string
    // does.
    if (row["key"] == std::to_string(key)) return row;
  }
  return std::nullopt;
}

}  // namespace suite::sysvipc
