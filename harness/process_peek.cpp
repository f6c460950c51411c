/*
 * Reads a process's state from its /proc text files and through raw system calls, without stopping
 * it. The /proc readers keep no state and parse a fresh snapshot per call, so two calls may see
 * different moments. Borrowing a descriptor goes through a pidfd first, then duplicates the
 * descriptor into this process.
 */
#include "process_peek.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "procfs.hpp"

namespace suite::peek {

std::optional<long> blockedIn(pid_t pid) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/syscall");
  // "running" while in user space, "-1 ..." outside a system call.
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return std::nullopt;
  return std::strtol(text->c_str(), nullptr, 10);
}

std::optional<FdInfo> fdInfo(pid_t pid, int fd) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  if (!text || text->compare(0, 4, "pos:") != 0) return std::nullopt;
  FdInfo info;
  info.position = std::strtoll(text->c_str() + 4, nullptr, 10);
  if (auto flags = text->find("\nflags:"); flags != std::string::npos) {
    // The kernel prints the flags in octal: "02004002" is O_RDWR, O_NONBLOCK and O_CLOEXEC on
    // x86-64.
    info.flags = static_cast<unsigned>(std::strtoul(text->c_str() + flags + 7, nullptr, 8));
  }
  return info;
}

std::optional<long long> position(pid_t pid, int fd) {
  auto info = fdInfo(pid, fd);
  if (!info) return std::nullopt;
  return info->position;
}

bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB) {
  // kcmp gives 0 only for equality; an ordering result or an error (-1) both read as false.
  return syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB) == 0;
}

std::vector<MapsEntry> mappings(pid_t pid) {
  std::vector<MapsEntry> entries;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // "start-end perms offset major:minor inode   name", the name free to hold spaces.
    std::istringstream fields(line);
    MapsEntry entry;
    std::string range, device;
    // The offset is hexadecimal but the inode decimal, hence the switch back before it.
    if (!(fields >> range >> entry.perms >> std::hex >> entry.offset >> device >> std::dec >> entry.inode))
      continue;
    char* rest = nullptr;
    entry.start = std::strtoull(range.c_str(), &rest, 16);
    // `rest` stopped at the dash, so the end address starts one past it.
    entry.end = std::strtoull(rest + 1, nullptr, 16);
    unsigned long major = std::strtoul(device.c_str(), &rest, 16);
    unsigned long minor = std::strtoul(rest + 1, nullptr, 16);
    entry.device = makedev(major, minor);
    std::string name;
    std::getline(fields >> std::ws, name);
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

ProcessHandle::ProcessHandle(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

Borrowed::Borrowed(pid_t pid, int fd) : Borrowed(ProcessHandle(pid), fd) {}

Borrowed::Borrowed(const ProcessHandle& process, int fd) {
  if (!process) return;
  // The duplicate shares the open file description, so reading or seeking here moves the process's
  // own offset. On failure fd_ is -1.
  fd_ = static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), fd, 0));
}

Borrowed::~Borrowed() { reset(); }

void Borrowed::reset() {
  if (fd_ >= 0) close(fd_);
  // Keeps the destructor from closing a number that may since have been reused.
  fd_ = -1;
}

}  // namespace suite::peek
