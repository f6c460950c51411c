// What the terminal tests share: holding a terminal index on this side, and reading
// where a guest's terminal descriptors live (their index, and the mount they were
// opened through) from /proc.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fd.hpp"
#include "procfs.hpp"

namespace suite::test {

// Masters of this side's own terminals (this process's devpts instance), opened until
// one of them has `index` or until the instance shows the index taken already (devpts
// gives the lowest free index, so a master above it means another holds it). Every
// master opened is kept, so that no terminal elsewhere frees the index meanwhile.
inline std::vector<Fd> holdTerminalIndex(int index) {
  std::vector<Fd> held;
  for (int tries = 0; tries <= index; ++tries) {
    Fd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    unsigned got = 0;
    if (!master || ioctl(master.get(), TIOCGPTN, &got) != 0) break;
    held.push_back(std::move(master));
    if (static_cast<int>(got) >= index) break;
  }
  return held;
}

// A field of /proc/PID/fdinfo/FD ("tty-index", "mnt_id"), or nullopt.
inline std::optional<std::string> fdinfoField(pid_t pid, int fd, const std::string& name) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    auto value = line.substr(name.size() + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return std::nullopt;
}

// The terminal index of a master descriptor, as its fdinfo shows it; -1 if none.
inline int ttyIndex(pid_t pid, int fd) {
  auto index = fdinfoField(pid, fd, "tty-index");
  return index ? std::stoi(*index) : -1;
}

// The mount a descriptor was opened through, as `pid` sees its mounts: "TYPE MAJOR:MINOR"
// ("devpts 0:52"), or empty.
inline std::string mountOf(pid_t pid, int fd) {
  auto id = fdinfoField(pid, fd, "mnt_id");
  auto table = proc::readText("/proc/" + std::to_string(pid) + "/mountinfo");
  if (!id || !table) return {};
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mountId, parent, device;
    words >> mountId >> parent >> device;
    if (mountId != *id) continue;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type + " " + device;
  }
  return {};
}

// The device of the file system holding `path` ("0:52"), or empty.
inline std::string deviceOf(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return {};
  return std::to_string(major(sb.st_dev)) + ":" + std::to_string(minor(sb.st_dev));
}

}  // namespace suite::test
