// What a checkpoint and restore do to a guest: the pipes kept for a restore to reconnect
// the tree to, a second copy restored beside the original, the end of the tree the
// checkpointer saved, and the main process found again in the restored tree.
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

#include "guest.hpp"
#include "guest_detail.hpp"

namespace suite {

using guest_detail::checked;
using guest_detail::childWithNamespacePid;
using guest_detail::readLink;

Guest Guest::copyOf(const Guest& original, const std::filesystem::path& workdir) {
  // The image opens an output file again by its path: the copy would write into the
  // original's.
  if (original.outputKind_ == Output::File)
    throw std::runtime_error("a copy of " + original.program_ + " cannot have an output file of its own");
  Guest copy;
  copy.program_ = original.program_;
  copy.outputKind_ = original.outputKind_;
  copy.outputLimit_ = original.outputLimit_;
  copy.errorsKind_ = original.errorsKind_;
  copy.nspid_ = original.nspid_;
  copy.workdir_ = workdir;
  Options options;
  options.output = original.outputKind_;
  options.errors = original.errorsKind_;
  Channels channels = copy.openChannels(options);
  copy.keepPipes(channels);
  for (const auto& [fd, name] : original.keptPipes()) copy.savedPipes_.push_back(name);
  if (copy.savedPipes_.size() != copy.kept_.size())
    throw std::runtime_error("the copy of " + original.program_ + " has other pipes than the original");
  copy.savedTerminal_ = original.savedTerminalDevice();
  // A cgroup of its own, for a restore to put the copy in, away from the original's.
  if (original.freezer_) {
    std::string why;
    copy.freezer_ = Freezer::make(&why);
    if (!copy.freezer_) throw std::runtime_error("cannot hold the copy still: " + why);
  }
  return copy;
}

void Guest::keepPipes(const Channels& c) {
  for (const Fd* end : {outputKind_ == Output::Pipe ? &c.init.out : nullptr, &c.init.err, &c.init.report}) {
    if (end && *end) kept_.emplace_back(checked(fcntl(end->get(), F_DUPFD_CLOEXEC, 3), "dup"));
  }
}

std::vector<std::pair<int, std::string>> Guest::keptPipes() const {
  std::vector<std::pair<int, std::string>> pipes;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    int fd = kept_[i].get();
    pipes.emplace_back(
        fd, i < savedPipes_.size() ? savedPipes_[i] : readLink("/proc/self/fd/" + std::to_string(fd)));
  }
  return pipes;
}

void Guest::dumped() {
  if (init_ > 0) {
    // A checkpointer that says it ended the tree but left it running is not waited for:
    // after a moment the tree is ended here, as the dump should have.
    int status;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    pid_t done;
    while ((done = waitpid(init_, &status, __WALL | WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd none{-1, 0, 0};
      poll(&none, 1, 10);
    }
    if (done == 0) {
      ::kill(init_, SIGKILL);
      while (waitpid(init_, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
    init_ = -1;
  }
  mainFd_.reset();
  readAvailable(0ms);
}

void Guest::restored(pid_t init) {
  init_ = init;
  // A terminal master reads as ended while no slave is open, as during the dump.
  if (outputKind_ == Output::Terminal && out_.fd) out_.ended = false;
  refind();
}

void Guest::refind() {
  // Every report so far first. A restored main process reuses its pid only after the
  // old one was reaped and reported, so while it is found below (alive, or ended but not
  // yet reaped), none of these reports can be its end: a status among them is stale.
  readReports();
  pid_t found = init_ > 0 ? childWithNamespacePid(init_, nspid_) : -1;
  exitStale_ = false;
  if (found > 0) {
    pid_ = found;
    holdMain();
    exit_.reset();
    return;
  }
  pid_ = 0;
  mainFd_.reset();
  // Not there: not restored, or restored and already reaped. Then its end is a second
  // report for its pid after the stale one, taken for an orphan's; or one still to come
  // (the init reaped it and has not written its report yet), which readReports takes.
  readReports();
  if (!exit_) return;
  for (std::size_t i = orphans_.size(); i-- > orphansAtExit_;) {
    if (orphans_[i].nspid != nspid_) continue;
    exit_ = orphans_[i].status;
    orphans_.erase(orphans_.begin() + static_cast<std::ptrdiff_t>(i));
    orphansAtExit_ = i;
    return;
  }
  exitStale_ = true;
}

}  // namespace suite
