// The parts of a reading of a ledger, one kind of state each (for read.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "ledger/ledger.hpp"

namespace suite::ledger::detail {

// Runs `work` in a short-lived thread of this process that has entered the namespace
// `name` ("ipc", "net") of `pid`, which changes that thread's namespace alone; false when
// it could not enter it (with the reason in `why`).
bool inNamespaceOf(pid_t pid, const std::string& name, const std::function<void()>& work,
                   std::string* why = nullptr);
// Runs `work` in a short-lived thread of this process whose root is that of `pid` (its
// view of the file system unshared from this process's first), so that the paths the
// kernel writes out for it (a maps file's) are as `pid` sees them; false when it could not.
bool underRootOf(pid_t pid, const std::function<void()>& work);
// Whether `pid` is in this process's namespace `name`.
bool sharesNamespace(pid_t pid, const std::string& name);

// What the kernel keeps of unix sockets (sock_diag), in the network namespace of a process.
class UnixSockets {
 public:
  explicit UnixSockets(pid_t pid) : pid_(pid) {}
  struct Facts {
    int state = 0;
    int shutdown = 0;
    bool hasPeer = false;
    std::uint32_t peer = 0;  // the peer's inode; 0 once its socket is closed
  };
  std::optional<Facts> find(std::uint32_t inode);

 private:
  bool open();
  pid_t pid_;
  Fd netlink_;
  bool tried_ = false;
  std::uint32_t sequence_ = 0;
};

// A descriptor as read, with the identity of its object within the reading.
struct ReadDescriptor {
  Descriptor descriptor;
  std::string identity;                    // one per file, pipe, socket or terminal pair
  std::optional<std::uint32_t> peerInode;  // a unix socket's peer (0: its socket is closed)
  std::string peerIdentity;                // the identity the peer's descriptors would have
};
std::vector<ReadDescriptor> readDescriptors(pid_t pid, UnixSockets& sockets,
                                            std::vector<std::string>& unread);

// A mapping as read, with the identity of the file it maps (empty when it maps none).
struct ReadMapping {
  Mapping mapping;
  std::string identity;
};
std::vector<ReadMapping> readMappings(pid_t pid);

// The target of a symbolic link of /proc, empty when it cannot be read.
std::string linkOf(const std::string& path);
// Takes a deleted file's " (deleted)" off `text`; whether it had one.
bool stripDeleted(std::string& text);

// The identity of the file on `device` with `inode`, as both descriptors and mappings name it.
std::string fileIdentity(dev_t device, ino_t inode);

// The System V objects of the IPC namespace of `pid`, read from inside it; nullopt, with
// the reason in `why`, when they cannot be read.
std::optional<std::vector<SystemVObject>> readSystemV(pid_t pid, std::string& why);

}  // namespace suite::ledger::detail
