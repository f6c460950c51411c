// System V IPC objects as a guest's own IPC namespace sees them. A guest started with
// Options.privateIpc has objects that no other process can see from outside; these
// functions look (and act) from inside its namespace, through nsenter run as a Guest.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guest.hpp"

namespace suite::sysvipc {

// One line of /proc/sysvipc/shm or /proc/sysvipc/msg: column name ("key", "shmid",
// "perms", "size", "nattch", "msqid", "qnum", "cbytes", ...) to its text.
using Row = std::map<std::string, std::string>;

// What a command run inside the namespace of `pid` printed, and how it ended.
struct Result {
  std::optional<ExitStatus> status;  // nullopt: it did not end within the deadline
  std::string output;
  std::string errors;
};

// Runs `command` (a program path and its arguments) inside the IPC namespace of `pid`.
Result runInNamespaceOf(pid_t pid, const std::vector<std::string>& command, Duration timeout = 10s);

// The rows of the text of a /proc/sysvipc table, read by whoever is in the namespace.
std::vector<Row> parseTable(const std::string& text);

// The rows of /proc/sysvipc/<table> ("shm", "msg", "sem") inside the namespace of `pid`;
// nullopt when it could not be read.
std::optional<std::vector<Row>> table(pid_t pid, const std::string& name);

// The row of the object with `key`, if there is one.
std::optional<Row> find(pid_t pid, const std::string& name, key_t key);

}  // namespace suite::sysvipc
