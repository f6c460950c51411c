// Dumps and pre-dumps of a guest's tree: the plain dump that ends it, one that leaves it
// running, the modes (memory tracked for a later dump, pages of what changed since an
// earlier image, pages sent to a page server, saved for copies), and a dump held at
// criu's post-dump stage while the driver takes what must be taken as it was. Here too:
// how the guest's terminal and freezer cgroup are handed to criu, and how criu names a
// terminal outside the saved tree (Criu::terminalName).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "criu_detail.hpp"
#include "freezer.hpp"
#include "spawn.hpp"

namespace suite {

using criu_detail::externalTerminal;
using criu_detail::runCriu;
using criu_detail::workdirCookie;

namespace criu_detail {

// How criu names a terminal outside the saved tree: tty[rdev:dev], in hex.
std::string externalTerminal(const TerminalDevice& device) {
  char name[64];
  snprintf(name, sizeof name, "tty[%lx:%lx]", static_cast<unsigned long>(device.rdev),
           static_cast<unsigned long>(device.dev));
  return name;
}

std::string externalTerminal(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return {};
  return externalTerminal(TerminalDevice{sb.st_rdev, sb.st_dev});
}

}  // namespace criu_detail

namespace {

// Runs the dump `run` with an action script that, at criu's post-dump stage (the tree
// saved and still stopped), writes to the fifo `stopped` and waits for a line on the fifo
// `go`; calls `whileStopped` in between. What it throws is thrown once criu has ended.
Criu::Result dumpHolding(const std::function<Criu::Result(std::string script)>& run,
                         const std::filesystem::path& images, const std::function<void()>& whileStopped) {
  auto stopped = images / "stopped.fifo";
  auto go = images / "go.fifo";
  auto script = images / "stopped.sh";
  for (const auto& fifo : {stopped, go}) {
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0)
      return {.error = "cannot make " + fifo.string() + ": " + strerror(errno)};
  }
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "# criu's action script: once the dump is saved, the driver takes what it needs\n"
           "# while the tree is still stopped, and says when criu may go on.\n"
           "[ \"$CRTOOLS_SCRIPT_ACTION\" = post-dump ] || exit 0\n"
        << "echo stopped > " << shellWord(stopped.string()) << " && read go < " << shellWord(go.string())
        << "\nexit 0\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Held open for reading, so that the script's write does not wait for a reader.
  int held = open(stopped.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) return {.error = "cannot open " + stopped.string() + ": " + strerror(errno)};
  auto dump = std::async(std::launch::async, run, script.string());
  std::exception_ptr failed;
  bool called = false;
  while (dump.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pollfd ready{held, POLLIN, 0};
    char byte;
    if (called || poll(&ready, 1, 20) <= 0 || read(held, &byte, 1) != 1) {
      if (called) dump.wait_for(std::chrono::milliseconds(20));
      continue;
    }
    called = true;
    try {
      whileStopped();
    } catch (...) {
      failed = std::current_exception();
    }
    // The script opens the fifo for reading just after its write; criu is killed at
    // its run limit should it never come.
    for (;;) {
      int w = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) {
        if (write(w, "go\n", 3) != 3) {
        }
        close(w);
        break;
      }
      if (dump.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
  }
  close(held);
  Criu::Result result = dump.get();
  if (failed) std::rethrow_exception(failed);
  return result;
}

// The --external that saves the guest's terminal, which belongs to this side, as
// external (handed back at restore), if it has one.
void saveTerminalAsExternal(const Guest& guest, std::vector<std::string>& args) {
  if (!guest.terminalDevice()) return;
  args.push_back("--external");
  args.push_back(externalTerminal(*guest.terminalDevice()));
}

// A guest held still in a freezer cgroup of its own is handed to criu as it is, frozen:
// criu takes the tree from the cgroup without letting it run, and leaves the cgroup as it
// found it.
void fromFreezer(const Guest& guest, std::vector<std::string>& args) {
  if (const Freezer* freezer = guest.freezer()) args.insert(args.end(), {"--freeze-cgroup", freezer->path()});
}

}  // namespace

Criu::Result Criu::dump(Guest& guest, const std::filesystem::path& images) const {
  return dump(guest, images, DumpMode{});
}

Criu::Result Criu::dump(Guest& guest, const std::filesystem::path& images, const DumpMode& mode) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {"-t",      std::to_string(guest.initPid()), "-D", images.string(), "-o",
                                   "dump.log"};
  // The guest's mount namespace is a copy of this side's, with a /proc of its own on
  // top. Every mount that is one of this side's is saved as external, to be bound again
  // from here at restore: criu otherwise archives each tmpfs (with tar) and mounts each
  // file system anew, which costs more than the rest of the dump and restore together,
  // and gives the restored guest copies where it had this side's own /dev/shm. The
  // guest's /proc is its own and is saved and mounted anew as before, and so is the
  // devpts instance of a guest with terminals of its own (Options::ownTerminals): every
  // restore, a copy's too, gets a fresh instance, where criu opens the tree's terminal
  // pairs again under their indexes, which no terminal elsewhere can have taken.
  args.insert(args.end(), {"--external", "mnt[]", "--display-stats"});
  saveTerminalAsExternal(guest, args);
  if (mode.forCopies)
    args.insert(args.end(), {"--external", "mnt[" + guest.workdir().string() + "]:" + workdirCookie});
  fromFreezer(guest, args);
  if (mode.leaveRunning) args.push_back("--leave-running");
  if (mode.trackMem) args.push_back("--track-mem");
  if (!mode.prevImages.empty()) args.insert(args.end(), {"--prev-images-dir", mode.prevImages});
  if (mode.pageServerPort > 0)
    args.insert(args.end(),
                {"--page-server", "--address", "127.0.0.1", "--port", std::to_string(mode.pageServerPort)});
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  Result result;
  if (mode.whileStopped) {
    auto run = [&](std::string script) {
      auto withScript = args;
      withScript.insert(withScript.end(), {"--action-script", std::move(script)});
      return runCriu(path_, environmentFor(Step::Dump), "dump", std::move(withScript), {}, limits_,
                     images / "dump.log");
    };
    result = dumpHolding(run, images, mode.whileStopped);
  } else {
    result =
        runCriu(path_, environmentFor(Step::Dump), "dump", std::move(args), {}, limits_, images / "dump.log");
  }
  if (result.ok && !mode.leaveRunning) guest.dumped();
  return result;
}

Criu::Result Criu::preDump(Guest& guest, const std::filesystem::path& images,
                           const std::string& prevImages) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {"-t",          std::to_string(guest.initPid()),
                                   "-D",          images.string(),
                                   "-o",          "pre-dump.log",
                                   "--track-mem", "--external",
                                   "mnt[]",       "--display-stats"};
  saveTerminalAsExternal(guest, args);
  fromFreezer(guest, args);
  if (!prevImages.empty()) args.insert(args.end(), {"--prev-images-dir", prevImages});
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  return runCriu(path_, environmentFor(Step::Dump), "pre-dump", std::move(args), {}, limits_,
                 images / "pre-dump.log");
}

Criu::Result Criu::dumpLeavingRunning(Guest& guest, const std::filesystem::path& images) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {
      "-t", std::to_string(guest.initPid()), "-D", images.string(), "-o", "dump.log", "--leave-running"};
  fromFreezer(guest, args);
  saveTerminalAsExternal(guest, args);
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  return runCriu(path_, environmentFor(Step::Dump), "dump", std::move(args), {}, limits_,
                 images / "dump.log");
}

std::string Criu::terminalName(const std::string& path) { return externalTerminal(path); }

}  // namespace suite
