// Restores of a guest's tree: the plain one handed back to the same Guest, one with
// further descriptors inherited, a lazy one whose pages a lazy-pages service brings back
// on demand, and a copy restored beside the tree still running, in namespaces of its own
// with its own working directory. All of them go through Criu::restoreWith, which hands
// the kept pipes and the guest's terminal back to the restored tree and reads its init
// from criu's pid file.
#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "criu_detail.hpp"
#include "fd.hpp"

namespace suite {

using criu_detail::externalTerminal;
using criu_detail::runCriu;
using criu_detail::workdirCookie;

Criu::Result Criu::restore(Guest& guest, const std::filesystem::path& images) const {
  return restore(guest, images, {});
}

Criu::Result Criu::restore(Guest& guest, const std::filesystem::path& images,
                           const std::vector<Inherited>& extra) const {
  return restoreWith(guest, images, extra, {});
}

Criu::Result Criu::restoreCopy(Guest& copy, const std::filesystem::path& images,
                               const std::filesystem::path& workdir, const Guest& original) const {
  return restoreWith(copy, images, {},
                     {.workdir = workdir, .name = "restore-copy", .running = original.initPid()});
}

Criu::Result Criu::restoreLazily(Guest& guest, const std::filesystem::path& images,
                                 const std::vector<Inherited>& extra) const {
  return restoreWith(guest, images, extra, {.lazy = true});
}

Criu::Result Criu::restoreWith(Guest& guest, const std::filesystem::path& images,
                               const std::vector<Inherited>& extra, const RestoreHow& how) const {
  auto pidfile = images / (how.name == "restore" ? std::string("restored.pid") : how.name + ".pid");
  auto log = how.name + ".log";
  std::filesystem::remove(pidfile);
  // -d and -S: criu returns once the tree runs, and the tree's init is a sibling of criu,
  // a child of this process.
  std::vector<std::string> args = {"-D", images.string(), "-o", log,         "-d",
                                   "-S", "--root",        "/",  "--pidfile", pidfile.string()};
  // The mounts saved as external (see dump) are bound from where they are on this side.
  args.insert(args.end(), {"--ext-mount-map", "auto"});
  if (!how.workdir.empty())
    args.insert(args.end(),
                {"--external", std::string("mnt[") + workdirCookie + "]:" + how.workdir.string()});
  if (how.lazy) args.push_back("--lazy-pages");
  if (leaveStopped_) args.push_back("--leave-stopped");
  // The cgroups are the driver's own (a freezer's, which takes the restored tree in before
  // it reads it), not the guest's. Left to criu, each restore mounts every hierarchy for
  // a moment in a directory of the images, where a restore of another guest making its
  // mount namespace meanwhile takes a copy of the mount, and then fails to find it gone
  // ("mnt-v2: Can't stat mountpoint .../.criu.cgyard.XXXXXX").
  const bool cgroupsAsked =
      std::any_of(extra_.restore.begin(), extra_.restore.end(),
                  [](const std::string& o) { return o.rfind("--manage-cgroups", 0) == 0; });
  if (!cgroupsAsked) args.push_back("--manage-cgroups=ignore");
  std::vector<int> keep;
  for (auto& [fd, name] : guest.keptPipes()) {
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(fd) + "]:" + name);
    keep.push_back(fd);
  }
  for (const auto& [fd, name] : extra) {
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(fd) + "]:" + name);
    keep.push_back(fd);
  }
  // The guest's terminal (a copy's own), in place of the one the image names (for a copy,
  // the original's), opened through its master: the slave may live in a devpts instance
  // this side does not see.
  Fd terminal;
  if (guest.terminalDevice() && guest.savedTerminalDevice()) {
    try {
      terminal = guest.openTerminal();
    } catch (const std::exception& e) {
      return {.error = e.what()};
    }
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(terminal.get()) +
                   "]:" + externalTerminal(*guest.savedTerminalDevice()));
    keep.push_back(terminal.get());
  }
  args.insert(args.end(), extra_.restore.begin(), extra_.restore.end());
  Result result = runCriu(path_, environmentFor(Step::Restore), "restore", std::move(args), std::move(keep),
                          limits_, images / log);
  terminal.reset();
  if (!result.ok) return result;
  std::ifstream in(pidfile);
  pid_t init = 0;
  in >> init;
  if (init <= 0) {
    result.ok = false;
    result.error = "criu restore returned but wrote no pid to " + pidfile.string();
    return result;
  }
  if (init == how.running) {
    result.ok = false;
    result.error = "criu restore named the init of the tree still running (" + std::to_string(init) +
                   "), not a restored one";
    return result;
  }
  guest.restored(init);
  return result;
}

}  // namespace suite
