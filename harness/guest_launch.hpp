// Setting up a guest's init: what the cloned child does, as pid 1 of the guest's new
// namespaces, before it runs guest-init (the mounts, the descriptors, the terminal of a
// devpts instance of its own), and what it is given to do it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fd.hpp"
#include "guest.hpp"
#include "init/protocol.hpp"

namespace suite::guest_launch {

// Everything the init needs, prepared before cloning so that it allocates nothing.
struct Launch {
  std::string initPath;
  std::vector<std::string> initArgs;
  std::vector<char*> initArgv;
  bool hideProc = false;
  bool ownProc = false;
  // A devpts instance of the guest's own on /dev/pts, its ptmx bound over /dev/ptmx; with
  // `terminal`, the guest's terminal is opened there by the init, which uses the slave
  // side for the guest's output and sends the master to this side on the sync socket.
  bool ownTerminals = false;
  bool terminal = false;
  std::string workdirMount;  // the working directory, bound onto itself; empty: not
  // With a mount namespace of its own, files are opened again inside it, so that
  // nothing the guest holds refers to a mount of the namespace outside.
  std::string stdinPath;
  std::string outPath;  // empty unless the output goes to a file
  bool errorsToOutput = false;
  // The init's descriptors, in the order it puts them on 0-5.
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  int syncFd = -1;  // a socket: this side's go, and the terminal's master back
};

// The namespaces the init is cloned into: always a PID namespace of its own, and the
// others `options` ask for (a user namespace where this process is not root).
unsigned long namespaceFlags(const Options& options, bool userNamespace);

// An anonymous file holding `block`, read from its start.
Fd environmentFile(const std::string& block);

// What guest-init is asked to start.
init::InitPlan initPlan(const std::string& program, const std::filesystem::path& workdir,
                        const Options& options);

// How the init sets itself up, but for its arguments and descriptors.
Launch launchFor(const Options& options);

// Clones the init with `flags` and returns its pid; the child runs `l` and never returns.
pid_t cloneInit(Launch& l, unsigned long flags);

// Maps root inside the new user namespace to this process's user and group.
void mapUserNamespace(pid_t init);

}  // namespace suite::guest_launch
