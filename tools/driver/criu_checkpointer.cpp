// The criu adapter: each guest runs restorable, with a /proc of its own namespace (a
// descriptor on /proc/self/maps is saved by its path there), and each cycle dumps the
// guest's whole tree from its init into the run's image directory, which ends it, and
// restores it from there as a child of the driver, its pipes and terminal handed back.
//
// A guest that calls the checkpointer's interface (the checkpoint request clients) also
// gets that interface, backed by this adapter (tools/criu-interface): it starts through
// velto_launch, which places a channel to the driver at fixed descriptors, with the
// interface library preloaded.
// When the guest asks for a checkpoint, the adapter dumps its tree and leaves it running
// (the caller waits inside the call meanwhile), writes the restart script into the
// guest's working directory and tells the guest the image is complete. Once the guest
// has ended, the adapter restores the last checkpoint it asked for; the restored process
// is told, inside the same call, that it is a restart. The channel is a pair of pipes
// whose guest ends the adapter keeps, so every restore hands them back as it does the
// output pipes.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include "../criu-interface/protocol.hpp"
#include "checkpointer.hpp"
#include "criu.hpp"
#include "fd.hpp"
#include "procfs.hpp"
#include "spawn.hpp"
#include "text.hpp"

namespace driver {

namespace {

using suite::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The first error line of criu's log, for a verdict.
std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// The last `count` lines of `log` (as Criu::logTail gives them), joined with `separator`
// and cut to their last 400 bytes, or "" when it is empty or cannot be read.
std::string lastLines(const std::filesystem::path& log, std::size_t count,
                      const std::string& separator = " | ") {
  std::string joined = suite::Criu::logTail(log, count);
  for (auto at = joined.find('\n'); at != std::string::npos; at = joined.find('\n', at + separator.size()))
    joined.replace(at, 1, separator);
  return std::string(tailOf(joined, 400));
}

// A failed dump or restore in a sentence: what criu said, and where its log has no error
// line (criu ended by a signal, say, or failing before it wrote one) its exit status
// with the last lines of the log.
std::string failure(const suite::Criu::Result& result, const std::filesystem::path& log) {
  std::string text = firstLine(result.error);
  if (text.empty()) text = "criu failed and said nothing";
  if (result.error.find("wrote no error to its log") == std::string::npos) return text;
  std::string tail = lastLines(log, 3);
  return tail.empty() ? text + " (its log is empty)" : text + "; its log ends: " + tail;
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

// Whether the guest calls the checkpointer's interface: the request clients, the only
// guests that do (ckpt-host runs libckpt-request).
bool bindsInterface(const suite::judges::GuestEntry& entry) {
  return entry.name == "ckpt-request" || entry.name == "libckpt-request";
}

std::string randomHex(std::size_t digits) {
  std::string bytes((digits + 1) / 2, '\0');
  for (std::size_t got = 0; got < bytes.size();) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("getrandom");
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex.substr(0, digits);
}

std::string pipeName(int fd) {
  char target[64] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The channel to the checkpointer interface of one guest (see protocol.hpp), and what
// the adapter remembers of the checkpoints that guest asked for.
class InterfaceChannel : public RunContext::State {
 public:
  InterfaceChannel() : token_(randomHex(velto::tokenSize)) {
    int request[2];
    int reply[2];
    if (pipe2(request, O_CLOEXEC) != 0) throw systemError("pipe");
    requestRead_.reset(request[0]);
    requestWrite_.reset(request[1]);
    if (pipe2(reply, O_CLOEXEC) != 0) throw systemError("pipe");
    replyRead_.reset(reply[0]);
    replyWrite_.reset(reply[1]);
    // This side never waits on the guest: not for a request, nor for room for an answer.
    if (fcntl(requestRead_.get(), F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(replyWrite_.get(), F_SETFL, O_NONBLOCK) != 0)
      throw systemError("fcntl");
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw systemError("socket");
    socketName_ = fmt::format("velto-launch-{}-{}", getpid(), randomHex(16));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, socketName_.data(), socketName_.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName_.size());
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 4) != 0)
      throw systemError("cannot listen for velto_launch");
  }

  const std::string& socketName() const { return socketName_; }

  // Hands the guest's ends and the token to velto_launch, once a caller that is the
  // guest's main process has connected. Callers that are not are turned away.
  void handOver(const suite::Guest& guest, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) throw std::runtime_error("velto_launch did not fetch the checkpointer's channel");
      pollfd ready{listener_.get(), POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      Fd caller(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!caller) continue;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(caller.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != guest.pid())
        continue;
      int ends[2] = {requestWrite_.get(), replyRead_.get()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof ends)] = {};
      iovec data{token_.data(), token_.size()};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof ends);
      memcpy(CMSG_DATA(rights), ends, sizeof ends);
      if (sendmsg(caller.get(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(token_.size()))
        throw systemError("cannot hand velto_launch the checkpointer's channel");
      listener_.reset();
      return;
    }
  }

  // The requests that have arrived whole since the last call, one line each.
  std::vector<std::string> requests() {
    char chunk[512];
    for (;;) {
      ssize_t n = read(requestRead_.get(), chunk, sizeof chunk);
      if (n > 0) {
        pending_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN: nothing more now; 0: no writer left
    }
    std::vector<std::string> lines;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return lines;
  }

  // One answer, written whole. The adapter keeps the read end, so the pipe never lacks
  // a reader; it fails only when a guest leaves its answers unread until the pipe is full.
  void answer(const std::string& line) {
    std::string text = line + "\n";
    ssize_t n;
    do n = write(replyWrite_.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) throw systemError("cannot answer the guest's request");
  }

  std::string welcome(unsigned seq) const { return fmt::format("welcome {} {} {}", seq, token_, generation); }

  // The guest's ends of the channel, handed back to every restored tree.
  std::vector<suite::Criu::Inherited> guestEnds() const {
    return {{requestWrite_.get(), pipeName(requestWrite_.get())},
            {replyRead_.get(), pipeName(replyRead_.get())}};
  }

  int generation = 0;           // the number of checkpoints taken for the guest's requests
  unsigned lastCheckpoint = 0;  // the SEQ of the last checkpoint request answered
  // The last checkpoint the guest asked for, until it is restored.
  struct Requested {
    std::filesystem::path images;
    unsigned seq = 0;
    int generation = 0;
  };
  std::optional<Requested> requested;

 private:
  std::string token_;
  std::string socketName_;
  Fd listener_;
  Fd requestRead_, requestWrite_, replyRead_, replyWrite_;
  std::string pending_;  // a request not yet whole
};

InterfaceChannel* channelOf(RunContext& run) { return dynamic_cast<InterfaceChannel*>(run.state.get()); }

// `text` as one word for bash, or the empty word.
std::string word(const std::string& text) { return suite::shellWord(text); }

// The restart script: restores the guest from `images` by hand, without the driver,
// giving the restored process this script's standard output and error, the answer to
// the request it was saved inside, and an end for each other pipe it held. It waits
// for the restored tree to end and ends with the restored main process's status.
std::string restartScript(const std::string& criu, const std::vector<std::string>& criuEnvironment,
                          const std::string& program, const std::filesystem::path& images, pid_t mainPid,
                          const std::string& output, const std::string& errors,
                          const std::vector<std::string>& others,
                          const std::vector<suite::Criu::Inherited>& channel, unsigned seq, int generation) {
  std::string s = "#!/bin/bash\n";
  s += fmt::format(
      "# Restores {} from the checkpoint it asked for, saved in {}.\n"
      "# The restored process comes back out of its request as a restart. Its output goes\n"
      "# to this script's standard output and error, and the script ends with its exit\n"
      "# status. Written by guest-driver's criu checkpointer; criu needs root.\n",
      program, images.string());
  s += "set -u\n";
  s += "criu=" + word(criu) + "\n";
  // What the driver's own criu runs had in their environment (a way around a fault of
  // this machine's).
  for (const auto& entry : criuEnvironment) {
    auto equals = entry.find('=');
    s += "export " + entry.substr(0, equals) + "=" + word(entry.substr(equals + 1)) + "\n";
  }
  s += "images=" + word(images.string()) + "\n";
  s += fmt::format("main={}\n", mainPid);
  s += "work=$(mktemp -d) || exit 1\n";
  s += "trap 'rm -rf \"$work\"' EXIT\n";
  bool terminal = output.rfind("tty[", 0) == 0;
  std::vector<std::string> inherit;
  std::vector<std::string> close;
  std::string readers;  // the copying processes, waited for at the end
  if (terminal) {
    s += "if [ ! -t 1 ]; then\n"
         "  echo \"$0: the process wrote on a terminal: run this script on one\" >&2\n"
         "  exit 1\n"
         "fi\n";
    inherit.push_back("fd[1]:" + output);
  } else {
    s += "exec {out}> >(cat)\noutReader=$!\n";
    inherit.push_back("fd[$out]:" + output);
    close.push_back("{out}>&-");
    readers += " $outReader";
  }
  if (!errors.empty() && errors != output) {
    s += "exec {err}> >(cat >&2)\nerrReader=$!\n";
    inherit.push_back("fd[$err]:" + errors);
    close.push_back("{err}>&-");
    readers += " $errReader";
  }
  s += "# What the tree's init reports of each end, as lines of \"kind pid status\".\n";
  s += "exec {report}> >(od -An -v -td4 -w12 >\"$work/reports\")\nreporter=$!\n";
  for (const auto& other : others) inherit.push_back("fd[$report]:" + other);
  close.push_back("{report}>&-");
  s += "# The channel to the checkpointer: the answer to the request, and a sink for more.\n";
  s += fmt::format("exec {{reply}}< <(printf 'restarted {} {}\\n')\n", seq, generation);
  s += "exec {request}> >(cat >/dev/null)\n";
  inherit.push_back("fd[$request]:" + channel.at(0).name);
  inherit.push_back("fd[$reply]:" + channel.at(1).name);
  close.push_back("{request}>&-");
  close.push_back("{reply}<&-");
  s += "\"$criu\" restore -D \"$images\" -o restore-by-hand.log -d -S --root / --pidfile \"$work/init.pid\"";
  for (const auto& i : inherit) s += " \\\n  --inherit-fd \"" + i + "\"";
  s += "\nrestored=$?\n";
  s += "exec";
  for (const auto& c : close) s += " " + c;
  s += "\n";
  s += "if [ $restored -ne 0 ]; then\n"
       "  echo \"$0: criu restore failed; see $images/restore-by-hand.log\" >&2\n"
       "  exit 1\n"
       "fi\n"
       "init=$(cat \"$work/init.pid\")\n"
       "# The restored tree has ended once its init has no child left; the init itself\n"
       "# waits for more until it is killed.\n"
       "while [ -n \"$(cat /proc/$init/task/$init/children 2>/dev/null)\" ]; do sleep 0.1; done\n"
       "kill -KILL \"$init\" 2>/dev/null\n";
  if (!readers.empty()) s += "wait" + readers + "\n";
  s +=
      "wait $reporter\n"
      "status=$(awk -v main=\"$main\" '$1 == 1 && $2 == main { s = $3 } END { print s }' \"$work/reports\")\n"
      "if [ -z \"$status\" ]; then\n"
      "  echo \"$0: no exit status came for the restored process\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "if [ $((status & 127)) -eq 0 ]; then exit $(((status >> 8) & 255)); fi\n"
      "exit $((128 + (status & 127)))\n";
  return s;
}

// A dump's time, and the pages it wrote where criu said.
void recordDump(RunContext& run, int cycle, const suite::Criu::Result& result) {
  run.dumpTimes.push_back(result.took);
  if (result.pagesWritten) run.dumpPages[cycle] = *result.pagesWritten;
}

class CriuCheckpointer : public Checkpointer {
 public:
  CriuCheckpointer(suite::Criu criu, CriuMode mode) : criu_(std::move(criu)), mode_(std::move(mode)) {}

  std::string name() const override { return "criu"; }
  std::string version() const override { return criu_.version(); }
  std::string mode() const override { return mode_.name; }
  bool checkpoints() const override { return true; }
  // The request clients are checkpointed when they ask, through the interface; a
  // checkpoint drawn at random could come while one of theirs is being taken.
  bool drawsMoments(const suite::judges::GuestEntry& entry) const override { return !bindsInterface(entry); }
  bool restoresCopies() const override { return mode_.name == "leave-running"; }

  // The probe (Criu::ready): from here on every criu runs as it decided.
  Preflight preflight(const std::filesystem::path& dir, const suite::PlatformFacts& facts) override {
    auto ready = criu_.ready(mode_.workaround, dir, facts);
    if (!ready.criu) throw CheckpointerUnavailable("checkpointer criu cannot be used here: " + ready.reason);
    criu_ = std::move(*ready.criu);
    Preflight done{.workaround = ready.workaround, .note = ready.note};
    if (ready.probe) {
      done.dump = ready.probe->dump;
      done.restore = ready.probe->restore;
    }
    return done;
  }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    suite::Criu::prepare(options);
    // A copy restored beside the guest gets a working directory of its own in place of
    // the guest's, which must be a mount to be replaced.
    if (mode_.name == "leave-running") options.workdirMount = true;
    if (!bindsInterface(run.entry))
      return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
    auto channel = std::make_unique<InterfaceChannel>();
    options.args.insert(options.args.begin(), suite::judges::programPath(run.entry));
    options.env[velto::launchSocketVariable] = channel->socketName();
    std::string preload = suite::helperBinary("criu-interface.so").string();
    if (auto before = options.env.find("LD_PRELOAD"); before != options.env.end() && before->second)
      preload += ":" + *before->second;
    options.env["LD_PRELOAD"] = preload;
    suite::Guest guest =
        suite::Guest::start(suite::helperBinary("velto_launch").string(), std::move(options));
    channel->handOver(guest, 10s);
    run.state = std::move(channel);
    return guest;
  }

  void checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    if (mode_.name != "dump") return checkpointInMode(run, guest, cycle);
    auto result = criu_.dump(guest, imagesOf(run, cycle));
    if (!result.ok)
      throw CheckpointError(
          fmt::format("checkpoint {} failed: {}", cycle, failure(result, imagesOf(run, cycle) / "dump.log")));
    recordDump(run, cycle, result);
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    // A guest left running has nothing to come back from.
    if (mode_.name == "leave-running" || (mode_.name == "snapshot" && cycle < mode_.cycles)) return;
    if (mode_.name == "lazy-pages") return restartLazily(run, guest, cycle);
    auto result = criu_.restore(guest, imagesOf(run, cycle), inherited(run));
    if (!result.ok) {
      throw CheckpointError(
          fmt::format("restart {} failed: {}", cycle, failure(result, imagesOf(run, cycle) / "restore.log")));
    }
    run.restoreTimes.push_back(result.took);
  }

  int serve(RunContext& run, suite::Guest& guest) override {
    InterfaceChannel* channel = channelOf(run);
    if (channel == nullptr) return 0;
    int taken = 0;
    for (const auto& line : channel->requests()) {
      char kind[16] = "";
      unsigned seq = 0;
      if (sscanf(line.c_str(), "%15s %u", kind, &seq) != 2) continue;
      if (strcmp(kind, "hello") == 0) {
        channel->answer(channel->welcome(seq));
      } else if (strcmp(kind, "checkpoint") == 0 && seq != channel->lastCheckpoint) {
        // Each request is served once: a line that repeats the last one's number is none.
        takeRequested(run, guest, *channel, seq);
        ++taken;
      }
    }
    return taken;
  }

  std::optional<suite::Guest> restoreCopy(RunContext& run, const suite::Guest& guest, int cycle) override {
    if (mode_.name != "leave-running") return std::nullopt;
    auto workdir = copyWorkdirOf(run, cycle);
    if (!std::filesystem::is_directory(workdir))
      throw CheckpointError("no copy of the working directory was taken at the checkpoint");
    suite::Guest copy = suite::Guest::copyOf(guest, workdir);
    auto images = imagesOf(run, cycle);
    auto result = criu_.restoreCopy(copy, images, workdir, guest);
    if (!result.ok)
      throw CheckpointError(
          fmt::format("restoring it failed: {}", failure(result, images / "restore-copy.log")));
    return copy;
  }

  bool restartRequested(RunContext& run, suite::Guest& guest, int cycle) override {
    InterfaceChannel* channel = channelOf(run);
    if (channel == nullptr || !channel->requested) return false;
    auto requested = *std::exchange(channel->requested, std::nullopt);
    // The namespace outlives the guest's processes while its init waits for more.
    if (guest.initPid() > 0) {
      ::kill(guest.initPid(), SIGKILL);
      guest.dumped();
    }
    auto result = criu_.restore(guest, requested.images, channel->guestEnds());
    if (!result.ok) {
      throw CheckpointError(fmt::format("restart {} from the checkpoint the guest asked for failed: {}",
                                        cycle, firstLine(result.error)));
    }
    run.restoreTimes.push_back(result.took);
    channel->answer(fmt::format("restarted {} {}", requested.seq, requested.generation));
    return true;
  }

 private:
  // Where the copy restored from checkpoint `cycle` has its working directory.
  static std::filesystem::path copyWorkdirOf(const RunContext& run, int cycle) {
    return run.workdir.parent_path() / fmt::format("work-copy-{}", cycle);
  }

  // Where cycle `cycle` is restored from: the end of its chain of images.
  static std::filesystem::path imagesOf(const RunContext& run, int cycle) {
    return run.images / fmt::format("cycle-{}", cycle);
  }

  void dumpOrThrow(RunContext& run, suite::Guest& guest, int cycle, const std::filesystem::path& images,
                   const suite::Criu::DumpMode& how) {
    auto result = criu_.dump(guest, images, how);
    if (!result.ok)
      throw CheckpointError(
          fmt::format("checkpoint {} failed: {}", cycle, failure(result, images / "dump.log")));
    recordDump(run, cycle, result);
  }

  // The checkpoint of every mode but the plain dump (see CriuMode).
  void checkpointInMode(RunContext& run, suite::Guest& guest, int cycle) {
    auto images = imagesOf(run, cycle);
    if (mode_.name == "pre-dump") {
      // Pre-dumps in cycle-N-pre-1, -2, ..., each against the one before, then the dump
      // against the last; criu links each to its parent.
      std::string prev;
      for (int i = 1; i <= mode_.preDumps; ++i) {
        auto pre = run.images / fmt::format("cycle-{}-pre-{}", cycle, i);
        auto result = criu_.preDump(guest, pre, prev);
        if (!result.ok)
          throw CheckpointError(fmt::format("pre-dump {} of checkpoint {} failed: {}", i, cycle,
                                            failure(result, pre / "pre-dump.log")));
        run.preDumps[cycle].push_back({result.took, result.pagesWritten});
        prev = "../" + pre.filename().string();
      }
      return dumpOrThrow(run, guest, cycle, images, {.trackMem = true, .prevImages = prev});
    }
    if (mode_.name == "snapshot") {
      // Every cycle against the cycle before; the last one ends the guest.
      return dumpOrThrow(run, guest, cycle, images,
                         {.leaveRunning = cycle<mode_.cycles, .trackMem = true, .prevImages = cycle> 1
                                              ? fmt::format("../cycle-{}", cycle - 1)
                                              : ""});
    }
    if (mode_.name == "leave-running") {
      // While the dump holds the tree stopped: the working directory copied for the copy
      // restored from this image (the files the guest opened by path are opened again by
      // the copy at the same path, where the copy of the directory is bound), and the
      // guest's output up to the dump read, which the copy carries on from.
      auto copy = copyWorkdirOf(run, cycle);
      return dumpOrThrow(
          run, guest, cycle, images,
          {.leaveRunning = true, .forCopies = true, .whileStopped = [&] {
             std::error_code error;
             std::filesystem::copy(
                 run.workdir, copy,
                 std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                 error);
             if (error)
               throw CheckpointError(fmt::format(
                   "checkpoint {} failed: cannot copy the working directory: {}", cycle, error.message()));
             if (run.whileStopped) run.whileStopped();
           }});
    }
    if (mode_.name == "page-server") {
      // The pages go into cycle-N, the page server's directory; the rest of the image
      // into cycle-N-dump, copied there after.
      std::string why;
      auto server = criu_.pageServer(images, &why);
      if (!server) throw CheckpointError(fmt::format("checkpoint {} failed: {}", cycle, why));
      auto local = run.images / fmt::format("cycle-{}-dump", cycle);
      try {
        dumpOrThrow(run, guest, cycle, local, {.pageServerPort = server->port()});
      } catch (...) {
        server->finish(0ms);
        throw;
      }
      // The page server ends once the dump has closed its connection.
      auto served = server->finish(10s);
      if (!served.succeeded())
        throw CheckpointError(fmt::format(
            "checkpoint {} failed: criu page-server {}", cycle,
            served.timedOut || served.interrupted || served.status == suite::ExitStatus::killedBy(SIGKILL)
                ? "did not end after the dump"
                : served.status.describe()));
      for (const auto& file : std::filesystem::directory_iterator(local)) {
        auto to = images / file.path().filename();
        if (!std::filesystem::exists(to)) std::filesystem::copy(file.path(), to);
      }
      return;
    }
    if (mode_.name == "lazy-pages") return dumpOrThrow(run, guest, cycle, images, {});
    throw CheckpointError("unknown criu mode " + mode_.name);
  }

  // The restore with a criu lazy-pages serving the image's pages, which ends once it
  // has handed all of them back (or is killed at the run limit).
  void restartLazily(RunContext& run, suite::Guest& guest, int cycle) {
    auto images = imagesOf(run, cycle);
    std::string why;
    auto server = criu_.lazyPages(images, &why);
    if (!server) throw CheckpointError(fmt::format("restart {} failed: {}", cycle, why));
    auto result = criu_.restoreLazily(guest, images, inherited(run));
    if (!result.ok) {
      server->finish(0ms);
      throw CheckpointError(
          fmt::format("restart {} failed: {}", cycle, failure(result, images / "restore.log")));
    }
    auto served = server->finish(criu_.limits().run);
    run.restoreTimes.push_back(result.took);
    if (!served.succeeded())
      throw CheckpointError(
          fmt::format("restart {} failed: criu lazy-pages {}", cycle,
                      served.timedOut ? "did not hand back every page in time" : served.status.describe()));
  }

  static std::vector<suite::Criu::Inherited> inherited(RunContext& run) {
    InterfaceChannel* channel = channelOf(run);
    return channel ? channel->guestEnds() : std::vector<suite::Criu::Inherited>{};
  }

  // The guest asked for checkpoint `seq`: its tree is saved and left running while it
  // waits for the answer, and the restart script is written, before the guest hears
  // that the image is complete. A dump that fails is answered as such, and fails the
  // guest with the end of criu's log.
  void takeRequested(RunContext& run, suite::Guest& guest, InterfaceChannel& channel, unsigned seq) {
    channel.lastCheckpoint = seq;
    int number = channel.generation + 1;
    auto images = run.images / fmt::format("request-{}", number);
    auto result = criu_.dumpLeavingRunning(guest, images);
    if (!result.ok) {
      channel.answer(fmt::format("failed {}", seq));
      std::string log = lastLines(images / "dump.log", 5, " / ");
      throw CheckpointError(fmt::format("the checkpoint the guest asked for ({}) failed: {}", number,
                                        log.empty() ? firstLine(result.error) : log));
    }
    run.dumpTimes.push_back(result.took);
    channel.generation = number;
    channel.requested = InterfaceChannel::Requested{images, seq, number};
    try {
      writeRestartScript(run, guest, channel);
    } catch (...) {
      channel.answer(fmt::format("failed {}", seq));
      throw;
    }
    channel.answer(fmt::format("taken {} {}", seq, number));
  }

  void writeRestartScript(RunContext& run, suite::Guest& guest, InterfaceChannel& channel) const {
    // The guest's standard output and error as the image knows them, and the other
    // pipes of the tree (the init's reports).
    auto files = suite::proc::openFiles(guest.pid());
    auto nameOf = [&](int fd) -> std::string {
      auto it = files.find(fd);
      if (it == files.end()) return "";
      if (it->second.rfind("/dev/pts/", 0) == 0) return suite::Criu::terminalName(it->second);
      return it->second;
    };
    std::string output = nameOf(1);
    std::string errors = nameOf(2);
    std::vector<std::string> others;
    for (const auto& [fd, name] : guest.keptPipes()) {
      if (name != output && name != errors) others.push_back(name);
    }
    const auto& requested = *channel.requested;
    std::string text = restartScript(criu_.path(), criu_.environment(), run.entry.name, requested.images,
                                     suite::proc::namespacePid(guest.pid()), output, errors, others,
                                     channel.guestEnds(), requested.seq, requested.generation);
    auto path = run.workdir / velto::restartScript;
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out) throw CheckpointError("cannot write " + path.string());
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }

  suite::Criu criu_;
  CriuMode mode_;
};

}  // namespace

std::unique_ptr<Checkpointer> makeCriu() { return makeCriu(suite::CriuLimits{}.run, nullptr); }

std::unique_ptr<Checkpointer> makeCriu(std::chrono::milliseconds timeout,
                                       const std::atomic<bool>* interrupt) {
  return makeCriu(timeout, interrupt, CriuMode{});
}

const std::vector<std::string>& criuWorkarounds() {
  static const std::vector<std::string> names = {"auto", "off", "no-breakpoints"};
  return names;
}

const std::vector<std::string>& criuModes() {
  static const std::vector<std::string> modes = {"dump",          "pre-dump",    "snapshot",
                                                 "leave-running", "page-server", "lazy-pages"};
  return modes;
}

std::unique_ptr<Checkpointer> makeCriu(std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt,
                                       const CriuMode& mode) {
  const auto& modes = criuModes();
  if (std::find(modes.begin(), modes.end(), mode.name) == modes.end())
    throw std::invalid_argument("unknown criu mode " + mode.name);
  suite::CriuLimits limits{.run = timeout, .interrupt = interrupt};
  limits.probe = std::min(limits.probe, timeout);
  std::string why;
  auto criu = suite::Criu::find(&why, limits);
  if (!criu) throw CheckpointerUnavailable("checkpointer criu is not available: " + why);
  // Asked for, the way around a platform's fault holds for the checks of the mode too.
  if (mode.workaround == suite::Criu::Workaround::NoBreakpoints) criu = criu->withoutBreakpoints();
  if (std::string missing = criuModeMissing(*criu, mode.name); !missing.empty())
    throw CheckpointerUnavailable("criu mode " + mode.name + " is not available: " + missing);
  return std::make_unique<CriuCheckpointer>(std::move(*criu), mode);
}

std::string criuModeMissing(const suite::Criu& criu, const std::string& mode) {
  if (mode == "pre-dump" || mode == "snapshot") return criu.memoryTrackingMissing();
  if (mode == "lazy-pages") return criu.lazyPagesMissing();
  return "";
}

}  // namespace driver
