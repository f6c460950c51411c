// Entering a guest's namespace for a moment, in a thread of this process of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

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

bool sharesNamespace(pid_t pid, const std::string& name) {
  struct stat theirs {
  }, ours{};
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/" + name).c_str(), &theirs) == 0 &&
         ::stat(("/proc/self/ns/" + name).c_str(), &ours) == 0 && theirs.st_ino == ours.st_ino &&
         theirs.st_dev == ours.st_dev;
}

}  // namespace suite::ledger::detail
