#include "process_peek.hpp"

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "procfs.hpp"

namespace suite::peek {

std::optional<long> blockedIn(pid_t pid) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/syscall");
  // "running" while in user space, "-1 ..." outside a system call.
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return std::nullopt;
  return std::strtol(text->c_str(), nullptr, 10);
}

std::optional<long long> position(pid_t pid, int fd) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  if (!text || text->compare(0, 4, "pos:") != 0) return std::nullopt;
  return std::strtoll(text->c_str() + 4, nullptr, 10);
}

bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB) {
  return syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB) == 0;
}

Borrowed::Borrowed(pid_t pid, int fd) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  fd_ = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  close(pidfd);
}

Borrowed::~Borrowed() { reset(); }

void Borrowed::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace suite::peek
