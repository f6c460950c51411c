// A ledger of a guest's processes as the kernel shows them, read from outside while the
// tree is held still, and the comparison of two ledgers (one just before a checkpoint, one
// after the restore) in the kernel's own terms.
//
// A ledger holds, for each process given (by a stable key: its pid inside the guest's PID
// namespace, which a faithful restore keeps):
//  - its descriptors: number, kind, target, flags, offset, which ones share an open file
//    description (within the process and across processes), which are ends of one pipe or
//    one socket pair, the bytes queued in pipes and sockets, a terminal's modes;
//  - its mappings: address, size, protection, shared or private, backing;
//  - its signals: every action, each thread's blocked and pending signals and the shared
//    pending set; its interval timers; its threads, program and working directory;
// and the System V objects of the guest's IPC namespace, where it has one of its own.
//
// Reading changes nothing it reads: every descriptor borrowed is closed at once, and a
// process attached to ask for its signal actions is let go exactly where it was (see
// signal_action.hpp). Pipe and socket identities are numbered within one reading, since a
// restore gives them new inode numbers: comparisons are of structure, never of inodes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "signal_action.hpp"

namespace suite::ledger {

// How a process to be read is traced when it is read.
enum class Traced {
  No,         // by no one: attached for a moment to ask for its signal actions and timers
  ByCaller,   // by the calling thread, holding its main thread (pid) in an interrupt or
              // group stop (see proc::Tracing::Caller): asked through that trace
  ByAnother,  // by someone else: its signal actions and timers are left unread
};

// A process to read, as the caller knows it.
struct ProcessRef {
  pid_t pid = 0;      // as this process sees it
  pid_t key = 0;      // its pid inside the guest's PID namespace
  std::string label;  // how sentences name it: "the main process", "the child"
  bool main = false;  // the guest's main process (see Allowances::childrenComeAndGo)
  // It runs the guest's own program, as the caller knows the guest: for the judges that
  // ask (a launch's shell, or a command the guest started, runs another). Every process
  // is read and compared alike, whatever it runs.
  bool ownProgram = true;
  Traced traced = Traced::No;
};

enum class Kind { File, Directory, Device, Pipe, Socket, TerminalMaster, TerminalSlave, AnonInode, Other };

// A socket's side of the kernel's bookkeeping.
struct SocketFacts {
  int family = 0;  // AF_UNIX, ...
  int type = 0;    // SOCK_STREAM, ...
  // For unix sockets (sock_diag): the state (TCP_ESTABLISHED, TCP_LISTEN, TCP_CLOSE as
  // the kernel reuses them), what is shut down (bit 0 receiving, bit 1 sending), the peer.
  std::optional<int> state;
  std::optional<int> shutdown;
  enum class Peer { Unknown, None, Closed, Guest, Outside };
  Peer peer = Peer::Unknown;            // Closed: its socket has no descriptor left anywhere
  int peerObject = -1;                  // Peer::Guest: the object (Descriptor::object) of the peer
  std::optional<std::uint32_t> toRead;  // SIOCINQ
  std::optional<std::uint32_t> toSend;  // SIOCOUTQ, of a socket of another family than unix
  bool operator==(const SocketFacts&) const = default;
};

// A terminal's modes, as its descriptor shows them (a master shows its slave's termios).
struct TerminalFacts {
  int index = -1;                  // of the pseudo-terminal pair (/dev/pts/N); -1: not one
  std::optional<bool> packetMode;  // TIOCGPKT, on a master only
  std::uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  std::vector<std::uint8_t> cc;         // the control characters, VINTR to VEOL2
  unsigned rows = 0, columns = 0;       // TIOCGWINSZ
  std::optional<std::uint32_t> toRead;  // FIONREAD: input the descriptor's reads would get
  bool operator==(const TerminalFacts&) const = default;
};

struct Descriptor {
  int fd = -1;
  Kind kind = Kind::Other;
  // The path as /proc shows it without a deleted file's " (deleted)"; a named pipe's
  // path; "anon_inode:[eventfd]"; empty for an unnamed pipe and a socket.
  std::string target;
  bool deleted = false;
  // fdinfo's flags without O_LARGEFILE: access mode, O_APPEND, O_NONBLOCK, O_CLOEXEC for
  // close-on-exec, and the rest.
  std::uint32_t flags = 0;
  long long offset = 0;
  // The bytes a file holds: a regular file's size; for a file of /proc, whose size shows
  // as 0, what a read of it from the start gives now (through a description of its own,
  // so that the process's offset does not move). nullopt for any other kind.
  std::optional<long long> size;
  int description = -1;                 // its open file description, numbered within the reading
  int object = -1;                      // its file, pipe, socket or terminal, numbered within the reading
  std::optional<std::uint32_t> queued;  // a pipe's bytes waiting to be read (FIONREAD)
  std::optional<SocketFacts> socket;
  std::optional<TerminalFacts> terminal;
};

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string perms;  // as /proc/PID/maps shows them: "rw-s"
  std::uint64_t offset = 0;
  // A path without " (deleted)", "[heap]", "[stack]", "[vdso]", ..., or empty (anonymous);
  // for a System V segment, empty with `segmentKey` set.
  std::string backing;
  bool deleted = false;
  std::optional<std::int32_t> segmentKey;
  int object = -1;  // the file or segment it maps, numbered with the descriptors' objects
};

struct Thread {
  pid_t key = 0;  // its id inside the guest's PID namespace
  std::uint64_t blocked = 0;
  std::uint64_t pending = 0;
  // The system call it is in (or was taken out of, stopped), as /proc shows it; nullopt
  // while it runs in user space. Where a process is in its own course, not a state a
  // restore must keep: never compared, for the judges of guests whose state is tied to
  // it (what a process holds during a pause).
  std::optional<long> call;
};

struct ProcessState {
  pid_t key = 0;
  std::string label;
  bool main = false;
  bool ownProgram = true;  // as ProcessRef::ownProgram
  bool zombie = false;
  std::string program;  // /proc/PID/exe, without " (deleted)"
  std::string workdir;  // /proc/PID/cwd
  std::vector<Thread> threads;
  std::uint64_t sharedPending = 0;
  std::optional<proc::SignalsAndTimers> signals;  // nullopt: not read (see unread)
  std::vector<Descriptor> descriptors;            // by number
  std::vector<Mapping> mappings;                  // by address
  std::vector<std::string> unread;                // what could not be read, and why
};

// One message of a System V queue, in its place in the queue.
struct Message {
  long type = 0;
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;  // of its text
  bool operator==(const Message&) const = default;
};

struct SystemVObject {
  enum class Type { Segment, Queue, Semaphores };
  Type type = Type::Segment;
  std::int32_t key = 0;
  int id = 0;
  unsigned mode = 0;  // permissions and the kernel's mode bits (SHM_DEST, ...)
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t size = 0;                        // a segment's bytes, a set's semaphores
  std::uint64_t attachments = 0;                 // a segment's
  std::uint64_t count = 0;                       // a queue's messages
  std::uint64_t bytes = 0;                       // a queue's bytes
  std::optional<std::vector<Message>> messages;  // a queue's, front first (MSG_COPY)
};

struct Ledger {
  std::int64_t takenAtNs = 0;           // CLOCK_MONOTONIC when its reading began
  std::int64_t readingNs = 0;           // how long the reading took
  std::vector<ProcessState> processes;  // by key
  // nullopt: not read (the processes share this side's IPC namespace, whose objects are
  // not the guest's alone, or it could not be read: see unread).
  std::optional<std::vector<SystemVObject>> systemV;
  std::vector<std::string> unread;
};

// The state of `processes` now. Each one should be held still (stopped) by the caller;
// a running one is read as well, each part as it was at the moment it was read.
Ledger read(const std::vector<ProcessRef>& processes);

// The queues whose lengths and contents a guest's progress changes.
enum class Queue { SystemV, Socket, Pipe, Terminal };

// What a guest's progress may do to its queues of one kind (Allowances::queues).
struct QueueChange {
  enum class How {
    Any,       // change as they like, in length and contents
    Advances,  // a System V queue: messages are taken from its front and added at its
               // back, each sent once, so what stays queued keeps its order, ahead of what
               // came since, and nothing taken comes back
    Drains,    // only shrink: what is queued is read, and nothing is added (a socket whose
               // writer has closed every descriptor on it)
  };
  How how = How::Any;
  // Above 0: the queue holds whole records of this many bytes (a socket carrying
  // fixed-size records, written and read one whole record at a time).
  std::uint64_t record = 0;
};

// What a guest's own progress may change between two ledgers: a small declarative
// vocabulary, per guest. The defaults allow what most guests change just by running.
struct Allowances {
  // Descriptor offsets moved by the guest's reads and writes: of descriptors of these
  // kinds, and of these numbers (by default the standard streams, which may be files).
  // Such an offset on a file of known size may still not move past the file's end (as it
  // was, and as it is) where it was within it: reads and writes (and a rewind) leave it
  // within.
  std::set<Kind> offsetKinds;
  std::set<int> offsetFds = {0, 1, 2};
  // The queues the guest's progress changes, and how; a queue of a kind not listed is
  // compared as it was.
  std::map<Queue, QueueChange> queues;
  bool heapAndStackSize = true;  // [heap] and [stack] may grow and shrink
  bool timerRemaining = false;   // else a one-shot timer's remaining time only runs down
  bool alarmMayFire = false;     // a one-shot ITIMER_REAL may have fired: disarmed, and
                                 // SIGALRM pending; where the tree ran between the
                                 // readings, delivered too (its handler entered between
                                 // them, or left since the first)
  // Whether the guest ran between the readings (the other declarations are what its
  // progress may change meanwhile); heldStill() says it did not.
  bool ranBetween = true;
  // Signals whose action, blocked state and pending state the guest sets and resets as it
  // goes (system()'s SIGINT, SIGQUIT and SIGCHLD; a thread's mask while it starts one).
  std::set<int> signalsInFlux;
  // Signals whose action alone the guest sets and resets as it goes (signal-storm's
  // handlers, installed again and again with other flags): their blocked and pending
  // state are compared.
  std::set<int> actionsInFlux;
  // Signals whose blocked state alone is in flux: the mask a handler's return puts back,
  // where the first reading was taken in a handler and the second after it may have
  // returned.
  std::set<int> blockedInFlux;
  bool mappingsComeAndGo = false;  // the guest maps and unmaps as it goes
  bool threadsComeAndGo = false;   // it starts and joins threads as it goes
  // Processes other than the main one start, run other programs and end as they go (the
  // commands a guest starts): one of them that has ended since the first reading, or runs
  // another program than it did then (an exec: the image read first is gone), is not
  // compared further.
  bool childrenComeAndGo = false;
  // The program the main process may have come to run since the first reading, where that
  // reading was of its launch (a shell that execs the guest's program) and the tree ran
  // on: the image read first was the launch's, and is not compared further. Empty: the
  // main process runs the program it ran.
  std::string launchedInto;
  // Descriptors of these kinds are opened and closed as it goes (popen's streams); the
  // others must stay.
  std::set<Kind> descriptorsComeAndGo;
  // Paths of the first ledger read as other paths in the second, by prefix: a second
  // copy's working directory for the original's, its terminal for the original's.
  std::vector<std::pair<std::string, std::string>> renamed;
};

// What of a guest's declaration still holds where nothing of the guest ran between the two
// readings (its tree held still from the first to its checkpoint, and restored still):
// nothing its own progress does (an offset moved by its reads, a descriptor closed, a
// queue filled, a mapping or thread made, a handler installed again, the heap grown) can
// differ then. Time alone goes on: an alarm the guest declares may expire meanwhile, its
// SIGALRM left pending. The paths renamed are kept as declared.
Allowances heldStill(Allowances declared);

// Every signal, 1 to 64: the signals in flux of a guest whose masks a library call swaps
// for a while (a thread's start; posix_spawn, under popen and system, until the command
// runs).
std::set<int> everySignal();

// Every difference between `before` and `after` that `allowances` do not cover, each one
// sentence naming the process by its label and the object precisely ("SIGUSR1 is blocked
// in the child, and was not"); empty when they agree. What a faithful restore changes
// without changing anything a process can tell is not a difference: neighbouring mappings
// that differ only in the kernel's bookkeeping count as one, a pending SIGSTOP or SIGCONT
// (the holder's own) is not compared, a queue (of a pipe, a socket or a terminal pair) is
// compared only where both of its ends are the guest's, a one-shot timer's remaining
// time may run down by the time between the readings, and the kernel's own mappings (the
// vDSO and its data pages, and a restorer's trampolines where they were) are the
// kernel's, not compared. Every process is compared, whatever program it runs; one that
// runs another program than it did is that difference alone ("the main process ran
// /path/a, now runs /path/b"), the rest of its image being the other program's.
std::vector<std::string> compare(const Ledger& before, const Ledger& after,
                                 const Allowances& allowances = {});

// A ledger as JSON (kept with a failing guest's files), and back.
nlohmann::json toJson(const Ledger& ledger);
Ledger fromJson(const nlohmann::json& json);

// The words for a kind of descriptor in JSON ("terminal-master"), and back.
std::string kindName(Kind kind);
std::optional<Kind> kindNamed(const std::string& name);

}  // namespace suite::ledger
