// Looking into a live guest process from outside: what it is blocked in, where a
// descriptor's offset stands, whether two descriptors share one open file description,
// and a duplicate of one of its descriptors for the test to act on (read what is queued,
// write into a stream, shut a socket down), as an outside party would.
#pragma once

#include <sys/types.h>

#include <optional>

namespace suite::peek {

// The number of the system call the process is blocked in, from /proc/PID/syscall;
// nullopt while it runs in user space or when it is gone.
std::optional<long> blockedIn(pid_t pid);

// The file offset of descriptor `fd` of the process (the "pos:" line of its fdinfo).
std::optional<long long> position(pid_t pid, int fd);

// Whether descriptor `fdA` of process `a` and `fdB` of `b` refer to one open file
// description (so they share one offset and one set of status flags).
bool sameOpenFile(pid_t a, int fdA, pid_t b, int fdB);

// A duplicate, in this process, of descriptor `fd` of process `pid`; closed with the
// object. Holding it keeps the file open, so drop it once done.
class Borrowed {
 public:
  Borrowed(pid_t pid, int fd);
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
