// The checkpointer's interface backed by criu (tools/criu-interface), for the guests that
// call it: the checkpoint request clients. Such a guest starts through velto_launch,
// which places a channel to the driver at fixed descriptors, with the interface library
// preloaded. When the guest asks for a checkpoint, its tree is dumped and left running
// (the caller waits inside the call meanwhile), the restart script is written into the
// guest's working directory and the guest is told the image is complete. Once the guest
// has ended, the last checkpoint it asked for is restored; the restored process is told,
// inside the same call, that it is a restart. The channel is a pair of pipes whose guest
// ends the adapter keeps, so every restore hands them back as it does the output pipes.
#include "criu_requests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include "../criu-interface/protocol.hpp"
#include "criu_log.hpp"
#include "fd.hpp"
#include "fd_passing.hpp"
#include "procfs.hpp"
#include "spawn.hpp"

namespace driver {

namespace {

using suite::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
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
      const int ends[2] = {requestWrite_.get(), replyRead_.get()};
      if (!suite::sendDescriptors(caller.get(), token_.data(), token_.size(), ends, 2))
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

// The start of the restart script: what it restores, and the criu it runs, with the
// environment the driver's own criu runs had (a way around a fault of this machine's).
std::string scriptHead(const std::string& criu, const std::vector<std::string>& criuEnvironment,
                       const std::string& program, const std::filesystem::path& images, pid_t mainPid) {
  std::string s = "#!/bin/bash\n";
  s += fmt::format(
      "# Restores {} from the checkpoint it asked for, saved in {}.\n"
      "# The restored process comes back out of its request as a restart. Its output goes\n"
      "# to this script's standard output and error, and the script ends with its exit\n"
      "# status. Written by guest-driver's criu checkpointer; criu needs root.\n",
      program, images.string());
  s += "set -u\n";
  s += "criu=" + word(criu) + "\n";
  for (const auto& entry : criuEnvironment) {
    auto equals = entry.find('=');
    s += "export " + entry.substr(0, equals) + "=" + word(entry.substr(equals + 1)) + "\n";
  }
  s += "images=" + word(images.string()) + "\n";
  s += fmt::format("main={}\n", mainPid);
  s += "work=$(mktemp -d) || exit 1\n";
  s += "trap 'rm -rf \"$work\"' EXIT\n";
  return s;
}

// The descriptors the restored tree is handed in place of the pipes and terminal it had:
// the lines that open them, and the --inherit-fd of each, the redirections that close
// them after the restore, and the processes copying from them, waited for at the end.
struct ScriptChannels {
  std::string text;
  std::vector<std::string> inherit;
  std::vector<std::string> close;
  std::string readers;
};

ScriptChannels scriptChannels(const std::string& output, const std::string& errors,
                              const std::vector<std::string>& others,
                              const std::vector<suite::Criu::Inherited>& channel, unsigned seq,
                              int generation) {
  ScriptChannels c;
  std::string& s = c.text;
  if (output.rfind("tty[", 0) == 0) {
    s += "if [ ! -t 1 ]; then\n"
         "  echo \"$0: the process wrote on a terminal: run this script on one\" >&2\n"
         "  exit 1\n"
         "fi\n";
    c.inherit.push_back("fd[1]:" + output);
  } else {
    s += "exec {out}> >(cat)\noutReader=$!\n";
    c.inherit.push_back("fd[$out]:" + output);
    c.close.push_back("{out}>&-");
    c.readers += " $outReader";
  }
  if (!errors.empty() && errors != output) {
    s += "exec {err}> >(cat >&2)\nerrReader=$!\n";
    c.inherit.push_back("fd[$err]:" + errors);
    c.close.push_back("{err}>&-");
    c.readers += " $errReader";
  }
  s += "# What the tree's init reports of each end, as lines of \"kind pid status\".\n";
  s += "exec {report}> >(od -An -v -td4 -w12 >\"$work/reports\")\nreporter=$!\n";
  for (const auto& other : others) c.inherit.push_back("fd[$report]:" + other);
  c.close.push_back("{report}>&-");
  s += "# The channel to the checkpointer: the answer to the request, and a sink for more.\n";
  s += fmt::format("exec {{reply}}< <(printf 'restarted {} {}\\n')\n", seq, generation);
  s += "exec {request}> >(cat >/dev/null)\n";
  c.inherit.push_back("fd[$request]:" + channel.at(0).name);
  c.inherit.push_back("fd[$reply]:" + channel.at(1).name);
  c.close.push_back("{request}>&-");
  c.close.push_back("{reply}<&-");
  return c;
}

// The end of the restart script: the restore, with `channels` handed in, and the wait
// for the restored tree's end, whose main process's status the script ends with.
std::string scriptRestore(const ScriptChannels& channels) {
  const auto& inherit = channels.inherit;
  const auto& close = channels.close;
  const auto& readers = channels.readers;
  std::string s;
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

// The restart script: restores the guest from `images` by hand, without the driver,
// giving the restored process this script's standard output and error, the answer to
// the request it was saved inside, and an end for each other pipe it held. It waits
// for the restored tree to end and ends with the restored main process's status.
std::string restartScript(const std::string& criu, const std::vector<std::string>& criuEnvironment,
                          const std::string& program, const std::filesystem::path& images, pid_t mainPid,
                          const std::string& output, const std::string& errors,
                          const std::vector<std::string>& others,
                          const std::vector<suite::Criu::Inherited>& channel, unsigned seq, int generation) {
  ScriptChannels channels = scriptChannels(output, errors, others, channel, seq, generation);
  return scriptHead(criu, criuEnvironment, program, images, mainPid) + channels.text +
         scriptRestore(channels);
}

// The restart script of the last checkpoint the guest asked for, in its working directory.
void writeRestartScript(const suite::Criu& criu, RunContext& run, suite::Guest& guest,
                        const InterfaceChannel& channel) {
  // The guest's standard output and error as the image knows them, and the other
  // pipes of the tree (the init's reports).
  auto files = suite::proc::openFiles(guest.pid());
  auto nameOf = [&](int fd) -> std::string {
    auto it = files.find(fd);
    if (it == files.end()) return "";
    // Named through /proc: the terminal lives in the guest's own devpts instance, which
    // its path here does not name.
    if (it->second.rfind("/dev/pts/", 0) == 0)
      return suite::Criu::terminalName("/proc/" + std::to_string(guest.pid()) + "/fd/" + std::to_string(fd));
    return it->second;
  };
  std::string output = nameOf(1);
  std::string errors = nameOf(2);
  std::vector<std::string> others;
  for (const auto& [fd, name] : guest.keptPipes()) {
    if (name != output && name != errors) others.push_back(name);
  }
  const auto& requested = *channel.requested;
  std::string text =
      restartScript(criu.path(), criu.environmentFor(suite::Criu::Step::Restore), run.entry.name,
                    requested.images, suite::proc::namespacePid(guest.pid()), output, errors, others,
                    channel.guestEnds(), requested.seq, requested.generation);
  auto path = run.workdir / velto::restartScript;
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) throw CheckpointError("cannot write " + path.string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

// The guest asked for checkpoint `seq`: its tree is saved and left running while it
// waits for the answer, and the restart script is written, before the guest hears
// that the image is complete. A dump that fails is answered as such, and fails the
// guest with the end of criu's log.
void takeRequested(const suite::Criu& criu, RunContext& run, suite::Guest& guest, InterfaceChannel& channel,
                   unsigned seq, const CriuFault* fault) {
  channel.lastCheckpoint = seq;
  int number = channel.generation + 1;
  auto images = run.images / fmt::format("request-{}", number);
  auto result = criu.dumpLeavingRunning(guest, images);
  if (!result.ok) {
    channel.answer(fmt::format("failed {}", seq));
    std::string log = lastLines(images / "dump.log", 5, " / ");
    throwFailed(fmt::format("the checkpoint the guest asked for ({})", number),
                log.empty() ? firstLine(result.error) : log, fault, suite::Criu::Step::Dump);
  }
  run.dumpTimes.push_back(result.took);
  channel.generation = number;
  channel.requested = InterfaceChannel::Requested{images, seq, number};
  try {
    writeRestartScript(criu, run, guest, channel);
  } catch (...) {
    channel.answer(fmt::format("failed {}", seq));
    throw;
  }
  channel.answer(fmt::format("taken {} {}", seq, number));
}

}  // namespace

bool bindsInterface(const suite::judges::GuestEntry& entry) {
  return entry.name == "ckpt-request" || entry.name == "libckpt-request";
}

suite::Guest launchWithInterface(RunContext& run, suite::Options options) {
  auto channel = std::make_unique<InterfaceChannel>();
  options.args.insert(options.args.begin(), suite::judges::programPath(run.entry));
  options.env[velto::launchSocketVariable] = channel->socketName();
  std::string preload = suite::helperBinary("criu-interface.so").string();
  if (auto before = options.env.find("LD_PRELOAD"); before != options.env.end() && before->second)
    preload += ":" + *before->second;
  options.env["LD_PRELOAD"] = preload;
  suite::Guest guest = suite::Guest::start(suite::helperBinary("velto_launch").string(), std::move(options));
  channel->handOver(guest, 10s);
  run.state = std::move(channel);
  return guest;
}

int serveRequests(const suite::Criu& criu, RunContext& run, suite::Guest& guest, const CriuFault* fault) {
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
      takeRequested(criu, run, guest, *channel, seq, fault);
      ++taken;
    }
  }
  return taken;
}

bool restartRequested(const suite::Criu& criu, RunContext& run, suite::Guest& guest, int cycle,
                      const CriuFault* fault) {
  InterfaceChannel* channel = channelOf(run);
  if (channel == nullptr || !channel->requested) return false;
  auto requested = *std::exchange(channel->requested, std::nullopt);
  // The namespace outlives the guest's processes while its init waits for more.
  if (guest.initPid() > 0) {
    ::kill(guest.initPid(), SIGKILL);
    guest.dumped();
  }
  auto result = criu.restore(guest, requested.images, channel->guestEnds());
  if (!result.ok)
    throwFailed(fmt::format("restart {} from the checkpoint the guest asked for", cycle),
                firstLine(result.error), fault, suite::Criu::Step::Restore);
  run.restoreTimes.push_back(result.took);
  channel->answer(fmt::format("restarted {} {}", requested.seq, requested.generation));
  return true;
}

std::vector<suite::Criu::Inherited> interfaceEnds(RunContext& run) {
  InterfaceChannel* channel = channelOf(run);
  return channel ? channel->guestEnds() : std::vector<suite::Criu::Inherited>{};
}

}  // namespace driver
