// Entering a guest's namespace, or its root, for a moment, in a thread of this process of
// its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ledger/reading.hpp"

namespace suite::ledger::detail {

bool inNamespaceOf(pid_t pid, const std::string& name, const std::function<void()>& work, std::string* why) {
  Fd ns(::open(("/proc/" + std::to_string(pid) + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  int error = errno;
  bool entered = false;
  // setns changes the namespaces of the calling thread only; the thread ends with it.
  if (ns) {
    std::thread([&] {
      if (setns(ns.get(), 0) != 0) {
        error = errno;
        return;
      }
      entered = true;
      work();
    }).join();
  }
  if (!entered && why) *why = "cannot enter its " + name + " namespace: " + strerror(error);
  return entered;
}

bool underRootOf(pid_t pid, const std::function<void()>& work) {
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  bool entered = false;
  // The thread's file system view is its own once unshared, and ends with it.
  std::thread([&] {
    if (unshare(CLONE_FS) != 0 || chroot(root.c_str()) != 0) return;
    entered = true;
    work();
  }).join();
  return entered;
}

bool sharesNamespace(pid_t pid, const std::string& name) {
  struct stat theirs {
  }, ours{};
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/" + name).c_str(), &theirs) == 0 &&
         ::stat(("/proc/self/ns/" + name).c_str(), &ours) == 0 && theirs.st_ino == ours.st_ino &&
         theirs.st_dev == ours.st_dev;
}

}  // namespace suite::ledger::detail
