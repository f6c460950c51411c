// Starting and watching guests.
//
// A Guest runs one program in its own PID namespace, under a small init process that the
// harness owns: orphans of the guest are re-parented to that init and stay findable, and
// killing the init makes the kernel kill every process of the guest at once. The init
// also dies with the thread that started it, so nothing outlives a crashed test. On
// request the namespace also gets a private IPC namespace (fixed System V keys never meet
// another run's objects, and they vanish with the guest), a private mount namespace with
// an empty /proc, or a /proc of its own, and terminals of its own (a devpts instance that
// no other process numbers its terminals in).
//
// Output is read with deadlines: every wait names how long it may take and returns false
// when that passes, with everything read so far kept for the failure message. A read
// takes a bounded amount at a time, so a deadline holds however fast the guest writes,
// and what is kept is bounded too (Options::outputLimit).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fd.hpp"
#include "freezer.hpp"
#include "owned_dir.hpp"

namespace suite {

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Where a guest's standard output goes: a pipe, a regular file opened for appending, or
// the slave side of a pseudo-terminal (which becomes its controlling terminal).
enum class Output { Pipe, File, Terminal };

// Standard error: a pipe of its own, or the same channel as standard output.
enum class Errors { Pipe, SameAsOutput };

// A wait status, decoded.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  int code() const;  // exit status; valid when exited()
  bool signaled() const;
  int signal() const;  // terminating signal; valid when signaled()
  // "exited with status 1", "killed by SIGABRT (core dumped)"
  std::string describe() const;

  static ExitStatus exitedWith(int code);
  static ExitStatus killedBy(int signal);
  bool operator==(const ExitStatus& other) const = default;
};

struct Options {
  std::vector<std::string> args;     // arguments after argv[0]
  std::optional<std::string> argv0;  // default: the program's path
  // Changes to the environment the guest inherits from this process: a value sets the
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  Output output = Output::Pipe;
  Errors errors = Errors::Pipe;
  std::string stdinPath = "/dev/null";
  bool privateIpc = false;  // a private System V IPC namespace
  bool hideProc = false;    // a private mount namespace with an empty /proc
  bool ownProc = false;     // a private mount namespace with /proc of the guest's PID namespace
  // A private mount namespace with a devpts instance of the guest's own on /dev/pts, its
  // ptmx bound over /dev/ptmx: every terminal pair the guest opens, and its own terminal
  // with Output::Terminal, is numbered there, so that no terminal elsewhere on the
  // machine takes an index it has (a checkpointer restores a pair under its index).
  bool ownTerminals = false;
  // The working directory; empty: a fresh temporary directory, removed with the guest.
  std::filesystem::path workdir;
  // Run as this user and group (needs root); the temporary working directory is given to
  // the user. Use it to make resource limits bite (root ignores RLIMIT_NPROC).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<std::pair<int, rlim_t>> limits;  // resource, soft and hard value
  // Keep this side's own copy of the write end of every pipe the guest's tree holds
  // (output, errors, reports), so that a checkpointer restoring the tree can reconnect
  // the restored processes to the same pipes (see keptPipes()).
  bool restorable = false;
  // With a mount namespace of its own: the working directory is a mount there, bound
  // onto itself, so that a checkpointer can save it as a mount of its own and restore a
  // copy of the tree with another directory in its place.
  bool workdirMount = false;
  // Hold the guest just before the exec of its program: start() returns with the main
  // process waiting there (so that a tracer can attach before the program's first
  // instruction), and resume() lets it go on.
  bool stopAtStart = false;
  // Put the whole tree in a freezer cgroup of its own (see freezer.hpp), its init moved
  // in before it starts anything. Throws from start() where no freezer can be had.
  bool freezer = false;
  // The most standard output, and apart from it the most standard error, kept read and
  // not yet taken. At the limit no more is read until some is taken: a guest writing to
  // a pipe or terminal is held up once the channel is full; one writing to a file, which
  // cannot hold a writer up, has every process killed. The transcript says which.
  std::size_t outputLimit = std::size_t{64} << 20;
};

// A terminal device as stat() shows it: the device number of the slave side, and the
// device of the devpts instance it lives in (which tells the instances apart).
struct TerminalDevice {
  dev_t rdev = 0;
  dev_t dev = 0;
  bool operator==(const TerminalDevice&) const = default;
};

// A process reaped by the guest's init: the guest's main process, or an orphan.
struct Reaped {
  pid_t nspid;  // its pid inside the guest's PID namespace
  ExitStatus status;
};

class Guest {
 public:
  // Starts `program`: a path, or the name of a deliverable in the suite directory.
  // Throws std::runtime_error when the program cannot be started, naming the step that
  // failed ("cannot set up the guest's init for /bin/sh: mount /proc: Operation not
  // permitted"); whatever was opened or made by then is closed and removed.
  static Guest start(const std::string& program, Options options = {});
  // A Guest for a second copy of `original`'s saved tree, restored beside the original
  // while it runs on: channels of its own of the same kinds (output, errors, reports),
  // working directory `workdir`, and no process until restored() gives it its init. Its
  // keptPipes() and savedTerminalDevice() name the original's, which the image names, so
  // that a restore hands the copy's own ends in their place. Throws std::runtime_error
  // for a guest whose output goes to a file, which the copy would share.
  static Guest copyOf(const Guest& original, const std::filesystem::path& workdir);

  Guest(Guest&& other) noexcept;
  Guest& operator=(Guest&& other) noexcept;
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;
  ~Guest();  // kill()

  pid_t pid() const { return pid_; }      // the main process, as this process sees it
  pid_t nspid() const { return nspid_; }  // the main process inside its namespace
  const std::filesystem::path& workdir() const { return workdir_; }
  const std::string& program() const { return program_; }

  // Everything read so far and not taken; reads what is available first.
  const std::string& output();
  const std::string& errors();

  // Hands over what has been read so far and forgets it, so a long run keeps no more
  // than it has not yet looked at; output(), errors() and the waits see only what
  // arrives afterwards.
  std::string takeOutput();
  std::string takeErrors();

  // Waits until standard output (or error) contains `text`, or matches `pattern`.
  bool waitForOutput(std::string_view text, Duration timeout);
  bool waitForErrors(std::string_view text, Duration timeout);
  bool waitForOutputMatching(const std::regex& pattern, Duration timeout);
  // Waits until `done` holds, reading output meanwhile; `done` is tried at least once.
  bool waitUntil(const std::function<bool()>& done, Duration timeout);
  // Reads output for exactly this long (for showing that nothing more arrives).
  void readFor(Duration duration);

  // The main process's wait status once it has ended.
  std::optional<ExitStatus> waitForExit(Duration timeout);
  std::optional<ExitStatus> exitStatus() const { return exit_; }
  // Whether exitStatus() is the end of the life before the last refind(): the main
  // process was not found again, and no end of a restored one has been reported since.
  bool exitBeforeRestore() const { return exit_.has_value() && exitStale_; }
  // Processes the init reaped that were not the main process (orphans).
  const std::vector<Reaped>& orphans() const { return orphans_; }

  // Every live process of the guest (zombies included), as this process sees them; the
  // main process first, then in pid order. The guest's processes are those of its
  // session: a process that entered the namespace from outside (a checkpointer's helper
  // left behind, say) is not one of them.
  std::vector<pid_t> processes() const;
  // Every process in the guest's PID namespace but its init, the guest's or not.
  std::vector<pid_t> namespaceProcesses() const;

  // Signals the main process; the process group; every process of the guest. The main
  // process is signalled through a process descriptor taken when it was found, so once
  // it has ended (and the init has reaped it) no other process that took its pid is hit;
  // the others likewise, and the group through the main process's descriptor while it
  // stands, else through its members among the guest's processes.
  void signal(int sig) const;
  void signalGroup(int sig) const;
  void signalAll(int sig) const;

  // Closes this side of the output pipe or terminal, so the guest's next write fails.
  void closeOutput();

  // Kills every process of the guest, waits until all are gone, reads what output is
  // left (as one read does) and removes the temporary working directory. Safe to call
  // more than once.
  void kill();
  bool running() const { return init_ > 0; }

  // For checkpointers that save and restore the guest's whole namespace from its init.
  pid_t initPid() const { return init_; }
  // The freezer cgroup the tree runs in (Options::freezer), or null.
  const Freezer* freezer() const { return freezer_ ? &*freezer_ : nullptr; }
  // The pipe write ends kept with Options::restorable: the descriptor in this process
  // and the pipe's name as /proc shows it ("pipe:[1234]"); for a copy (copyOf), the name
  // of the original's pipe in its place.
  std::vector<std::pair<int, std::string>> keptPipes() const;
  // The slave side of the guest's terminal (Output::Terminal) as the guest names it, else
  // empty. With Options::ownTerminals it lives in the guest's own devpts instance, and
  // the path names another terminal, or none, on this side: open it with openTerminal().
  const std::string& terminalPath() const { return terminal_; }
  // The slave side of the guest's terminal (Output::Terminal), else nullopt.
  const std::optional<TerminalDevice>& terminalDevice() const { return terminalDevice_; }
  // The terminal as the saved image knows it: the original's for a copy, else terminalDevice().
  const std::optional<TerminalDevice>& savedTerminalDevice() const {
    return savedTerminal_ ? savedTerminal_ : terminalDevice_;
  }
  // A new descriptor on the slave side of the guest's terminal (read and write, close-on-
  // exec, no controlling terminal), opened through the master this side holds, wherever
  // the slave lives. Throws std::runtime_error when the guest has no terminal, or it
  // cannot be opened.
  Fd openTerminal() const;
  // The checkpointer ended the saved tree: reap the init, keep reading the channels. A
  // tree still running 2 s later (the checkpointer did not end it) is killed first.
  void dumped();
  // The tree was restored with this init, a child of this process: find the main
  // process again (its pid inside the namespace is the saved one), as refind() does.
  void restored(pid_t init);
  // The tree was ended and restored into the same namespace, under the same init (the
  // restored processes were re-parented to it): find the main process again by its pid
  // inside the namespace among the init's children. An exit status reported for the
  // life before the restore is forgotten, so the restored main process's own end is
  // taken as the main process's; if it has already ended, the status it ended with is
  // taken, even when the init reports it only later. When the main process was not
  // restored, pid() is 0 and exitStatus() stays (see exitBeforeRestore).
  void refind();

  // Started with Options::stopAtStart: lets the main process go on and waits until its
  // program runs (a tracer attached meanwhile must let it through its exec), throwing as
  // start() does when it cannot be started. Does nothing otherwise.
  void resume();

  // Output, errors and statuses so far, for failure messages.
  std::string transcript() const;

 private:
  struct Channels;
  // Standard output or error as this side reads it.
  struct Channel {
    Fd fd;             // pipe, pty master or the output file (read side)
    std::string text;  // read and not yet taken
    bool ended = false;
    bool atBound = false;  // the last read stopped at its bound: more may be waiting
  };
  Guest() = default;
  // Starting (guest.cpp).
  void makeDirectories(const Options& options);
  Channels openChannels(const Options& options);
  void awaitExec(Fd startError);
  void awaitStarted();
  void awaitStopBeforeExec();
  void findMain();
  void holdMain();
  void release();
  // Output capture (guest.cpp).
  void readAvailable(Duration wait);
  bool readable(const Channel& channel) const;
  void readChannel(Channel& channel, bool untilEnd);
  void endFileWriterAtLimit();
  void readReports();
  // Signals (guest.cpp).
  void signalProcess(pid_t pid, int sig) const;
  // The terminal (guest_terminal.cpp).
  void takeTerminal(Fd master);
  void receiveTerminal(Channels& channels);
  // The checkpoint lifecycle (guest_checkpoint.cpp).
  void keepPipes(const Channels& channels);
  // The transcript (guest_transcript.cpp).
  std::string limitNote(const Channel& channel, const char* name, Output kind) const;

  std::string program_;
  pid_t init_ = -1;  // the namespace's init, as this process sees it
  pid_t pid_ = -1;
  pid_t nspid_ = -1;
  Fd mainFd_;  // a pidfd on the main process, while it is found
  Channel out_;
  Channel err_;
  Fd reportFd_;   // reaped statuses from the init
  Fd heldStart_;  // the start-error pipe of a guest held before its exec, until resume()
  Output outputKind_ = Output::Pipe;
  std::size_t outputLimit_ = Options{}.outputLimit;
  // The output file reached its limit: the guest's processes were killed, and are again
  // on each read while any is left (one forked meanwhile).
  bool killedAtLimit_ = false;
  bool limitKillDone_ = false;
  std::optional<ExitStatus> exit_;
  std::vector<Reaped> orphans_;
  std::size_t orphansAtExit_ = 0;  // orphans_.size() when exit_ was reported
  bool exitStale_ = false;         // exit_ is the life's before the last refind()
  std::filesystem::path workdir_;
  // The guest's own temporary directory, where needed: the output file, and the working
  // directory ("work") unless one was given. Owned (see owned_dir.hpp), so that one left
  // by a process that died is removed by the next.
  OwnedDir tempDir_;
  std::vector<Fd> kept_;  // Options::restorable: write ends of the tree's pipes
  std::string terminal_;
  std::optional<TerminalDevice> terminalDevice_;
  // The mount namespace the guest started in, held while its terminal lives there: a
  // slave opened after the guest's processes have gone (for a restore) still resolves
  // to /dev/pts/N through it, as the guest's own descriptors did.
  Fd terminalNamespace_;
  Errors errorsKind_ = Errors::Pipe;
  // A copy's: the names of the original's kept pipes, in the order of kept_, and its terminal.
  std::vector<std::string> savedPipes_;
  std::optional<TerminalDevice> savedTerminal_;
  // Options::freezer: the tree's cgroup, removed once the tree is gone.
  std::optional<Freezer> freezer_;
};

// The directory holding the built deliverables: $SUITE_GUEST_DIR where it is set; for a
// program installed by `cmake --install`, the suite's directory under its prefix
// (PREFIX/lib/checkpoint-guests/suite beside PREFIX/bin); else the build tree's.
std::filesystem::path guestDir();
// The directory holding the build's helpers, found in the same way ($SUITE_HELPER_DIR;
// PREFIX/lib/checkpoint-guests/helpers; the build tree's).
std::filesystem::path helperDir();
std::filesystem::path suiteBinary(std::string_view name);
std::filesystem::path helperBinary(std::string_view name);

}  // namespace suite
