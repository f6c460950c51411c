// What the files of suite::Guest share: errors of system calls as exceptions, reading
// /proc links, finding the main process among the init's children, and the channels of a
// guest being started (made by guest.cpp, kept for a restore by guest_checkpoint.cpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "guest.hpp"
#include "procfs.hpp"

namespace suite {

namespace guest_launch {
struct Launch;
}

namespace guest_detail {

// `what` failed with `error`: "open /dev/ptmx: No such file or directory".
inline std::runtime_error systemError(const std::string& what, int error = errno) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// `result`, or the failure of `what` thrown where it is -1 (errno saying why).
inline int checked(int result, const std::string& what) {
  if (result == -1) throw systemError(what);
  return result;
}

// Reads and writes of `fd` return at once where they would wait.
inline void setNonBlocking(const Fd& fd) {
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Where the link at `path` points ("pipe:[1234]"); empty when it cannot be read.
inline std::string readLink(const std::string& path) {
  char buffer[256];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The child of `init` whose pid inside the namespace is `nspid`, as this process sees
// it, or -1.
inline pid_t childWithNamespacePid(pid_t init, pid_t nspid) {
  for (pid_t pid : proc::childrenOf(init)) {
    if (proc::namespacePid(pid) == nspid) return pid;
  }
  return -1;
}

}  // namespace guest_detail

// The channels of a guest being started. This side's ends of the output, errors and
// reports go to the Guest at once; the init's ends are closed here once it runs.
struct Guest::Channels {
  struct InitEnds {
    Fd stdinFd;
    Fd out;  // pipe write end, output file or terminal slave
    Fd err;  // none when the errors go to the output
    Fd report;
    Fd startError;
    Fd sync;         // read end: the init waits until this side has set up its namespaces
    Fd environment;  // the guest's environment, to be read from its start
  };
  InitEnds init;
  Fd startError;  // read end: a StartError, or the end of the file once the guest runs
  Fd sync;        // write end
  std::string outPath;

  // The init's descriptors, in the order it puts them on 0-5.
  void handTo(guest_launch::Launch& l) const;
};

}  // namespace suite
