// Looking into a live guest process from outside: what it is blocked in, where a
// descriptor's offset stands and with which flags it was opened, whether two descriptors
// share one open file description, what it has mapped, and a duplicate of one of its
// descriptors for the test to act on (read what is queued, write into a stream, shut a
// socket down), as an outside party would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"

namespace suite::peek {

// The number of the system call the process is blocked in, from /proc/PID/syscall;
// nullopt while it runs in user space or when it is gone.
std::optional<long> blockedIn(pid_t pid);

// The fdinfo of descriptor `fd` of the process: its file offset ("pos:") and its flags
// ("flags:", the open flags with O_CLOEXEC standing for close-on-exec).
struct FdInfo {
  long long position = 0;
  unsigned flags = 0;
};
std::optional<FdInfo> fdInfo(pid_t pid, int fd);

// The file offset of descriptor `fd` of the process (the "pos:" line of its fdinfo).
std::optional<long long> position(pid_t pid, int fd);

// Whether descriptor `fdA` of process `a` and `fdB` of `b` refer to one open file
// description (so they share one offset and one set of status flags).
bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB);

// One line of /proc/PID/maps.
struct MapsEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string perms;  // "rw-p"
  std::uint64_t offset = 0;
  dev_t device = 0;  // of the file mapped (its major:minor)
  ino_t inode = 0;
  std::string name;  // a path, "[heap]", "[stack]", ..., or empty
};
std::vector<MapsEntry> mappings(pid_t pid);

// A process descriptor (pidfd) on a live process, to borrow several of its descriptors
// through; empty when the process is gone.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid);
  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
};

// A duplicate, in this process, of descriptor `fd` of process `pid`; closed with the
// object. Holding it keeps the file open, so drop it once done.
class Borrowed {
 public:
  Borrowed(pid_t pid, int fd);
  Borrowed(const ProcessHandle& process, int fd);
  ~Borrowed();
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();  // closes the duplicate now

 private:
  int fd_ = -1;
};

}  // namespace suite::peek
