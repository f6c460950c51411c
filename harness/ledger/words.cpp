/*
 * Turns the raw values of a ledger (signal sets, flag words, descriptors, mappings, System V
 * objects) into short English phrases. The functions keep no state between calls, and the larger
 * phrases are built from the smaller ones. Signal action and open flags pass through one table
 * matcher that also hands back the bits it has no name for, so these are printed as a number
 * instead of being lost, and the names are then joined into one list. Most choices end in a
 * default, so an unexpected value still gets some text.
 */
#include "ledger/words.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>

#include <array>

namespace suite::ledger::words {

namespace {

// The names of the flags in `flags`, and the bits left over in `rest`.
template <std::size_t N>
std::vector<std::string> named(std::uint64_t flags,
                               const std::array<std::pair<std::uint64_t, const char*>, N>& names,
                               std::uint64_t& rest) {
  std::vector<std::string> found;
  rest = flags;
  for (const auto& [bit, name] : names) {
    // Every bit of an entry must be present, and matched bits are taken out of `rest`, so an entry
    // that contains another must come first in its table. An entry of 0 would always match.
    if ((rest & bit) == bit) {
      found.push_back(name);
      rest &= ~bit;
    }
  }
  return found;
}

// The kernel's states of a unix socket (those of TCP, reused).
constexpr int kEstablished = 1, kSynSent = 2, kClose = 7, kListen = 10;

}  // namespace

std::string possessive(const std::string& label) { return label + "'s"; }

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

std::string size(std::uint64_t bytes) {
  // A larger unit is used only when it divides exactly, so nothing is rounded and different sizes
  // never read alike: 3145728 is "3 MiB", 1052672 is "1028 KiB" and 1536 stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return count(bytes, "byte", "bytes");
}

std::string count(std::uint64_t n, const std::string& one, const std::string& many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string seconds(std::int64_t microseconds) {
  // Three decimals keep whole milliseconds: 1500000 gives "1.500 s", while 400 shows as "0.000 s".
  return fmt::format("{:.3f} s", static_cast<double>(microseconds) / 1e6);
}

std::string list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Only the last item is joined with "and": three items read "a, b and c", two read "a and b".
    // No items give an empty string.
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string signals(std::uint64_t set) {
  std::vector<std::string> names;
  for (int sig = 1; sig <= proc::kSignals; ++sig) {
    // Signal n is bit n - 1, as in the kernel's masks: 0x4002 has bits 1 and 14 set, which are
    // signals 2 and 15.
    if ((set >> (sig - 1)) & 1u) names.push_back(proc::signalName(sig));
  }
  return list(names);
}

// Subtracting 1 and masking clears the lowest set bit, so something remains only when there were
// at least two: 6 & 5 is 4, but 4 & 3 is 0. An empty set gives false as well.
bool several(std::uint64_t set) { return (set & (set - 1)) != 0; }

// Names follow the order of the table, not of the bits, and unnamed bits come last in hexadecimal:
// SA_RESTART, SA_SIGINFO and a stray 0x40 read "SA_SIGINFO, SA_RESTART and 0x40". No flags give an
// empty string.
std::string actionFlags(std::uint64_t flags) {
  static constexpr std::array<std::pair<std::uint64_t, const char*>, 10> names{{
      {SA_NOCLDSTOP, "SA_NOCLDSTOP"},
      {SA_NOCLDWAIT, "SA_NOCLDWAIT"},
      {SA_SIGINFO, "SA_SIGINFO"},
      {0x400, "SA_UNSUPPORTED"},
      {0x800, "SA_EXPOSE_TAGBITS"},
      {0x04000000, "SA_RESTORER"},
      {SA_ONSTACK, "SA_ONSTACK"},
      {SA_RESTART, "SA_RESTART"},
      {SA_NODEFER, "SA_NODEFER"},
      {SA_RESETHAND, "SA_RESETHAND"},
  }};
  std::uint64_t rest = 0;
  auto found = named(flags, names, rest);
  if (rest != 0) found.push_back(hex(rest));
  return list(found);
}

std::string disposition(std::uint64_t handler) {
  // 0 and 1 are SIG_DFL and SIG_IGN, which take the place of an address.
  if (handler == 0) return "the default action";
  if (handler == 1) return "ignored";
  return "a handler at " + hex(handler);
}

std::string timerName(int which) {
  switch (which) {
    case ITIMER_REAL:
      return "ITIMER_REAL";
    case ITIMER_VIRTUAL:
      return "ITIMER_VIRTUAL";
    default:
      return "ITIMER_PROF";
  }
}

// O_SYNC has to stay ahead of O_DSYNC, because on Linux its value includes the O_DSYNC bit: in the
// other order a fully synchronous file would be named O_DSYNC with an unnamed bit left over.
std::string openFlags(std::uint32_t flags) {
  static constexpr std::array<std::pair<std::uint64_t, const char*>, 14> names{{
      {O_APPEND, "O_APPEND"},
      {O_NONBLOCK, "O_NONBLOCK"},
      {O_CLOEXEC, "close-on-exec"},
      {O_SYNC, "O_SYNC"},
      {O_DSYNC, "O_DSYNC"},
      {O_ASYNC, "O_ASYNC"},
      {O_DIRECT, "O_DIRECT"},
      {O_DIRECTORY, "O_DIRECTORY"},
      {O_NOFOLLOW, "O_NOFOLLOW"},
      {O_NOATIME, "O_NOATIME"},
      {O_PATH, "O_PATH"},
      {O_CREAT, "O_CREAT"},
      {O_EXCL, "O_EXCL"},
      {O_NOCTTY, "O_NOCTTY"},
  }};
  std::uint64_t rest = 0;
  // The access mode is masked off because it is a small number, not a set of flags; otherwise
  // O_RDWR would be left over as "02". accessMode puts it into words.
  auto found = named(flags & ~static_cast<std::uint32_t>(O_ACCMODE), names, rest);
  if (rest != 0) found.push_back(fmt::format("{:#o}", rest));
  return list(found);
}

std::string accessMode(std::uint32_t flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "read-only";
    case O_WRONLY:
      return "write-only";
    case O_RDWR:
      return "read-write";
    default:
      return "of access mode 3";
  }
}

std::string socketWhat(int family, int type) {
  const char* kind = type == SOCK_STREAM      ? "stream"
                     : type == SOCK_DGRAM     ? "datagram"
                     : type == SOCK_SEQPACKET ? "seqpacket"
                                              : nullptr;
  const char* of = family == AF_UNIX      ? "unix"
                   : family == AF_INET    ? "IPv4"
                   : family == AF_INET6   ? "IPv6"
                   : family == AF_NETLINK ? "netlink"
                                          : nullptr;
  // Both parts must be known for the worded form; a raw IPv4 socket, for one, falls through to its
  // two numbers.
  if (kind && of) return fmt::format("a {} {} socket", of, kind);
  return fmt::format("a socket of family {}, type {}", family, type);
}

std::string what(const Descriptor& d) {
  switch (d.kind) {
    case Kind::Pipe: {
      // The end is told from the access mode. A pipe opened for both reading and writing is
      // neither end, so it is just "end".
      const char* end = (d.flags & O_ACCMODE) == O_WRONLY   ? "write end"
                        : (d.flags & O_ACCMODE) == O_RDONLY ? "read end"
                                                            : "end";
      // An empty target is what separates an unnamed pipe from a named one.
      return d.target.empty() ? fmt::format("a pipe's {}", end)
                              : fmt::format("the named pipe {}'s {}", d.target, end);
    }
    case Kind::Socket:
      return d.socket ? socketWhat(d.socket->family, d.socket->type) : "a socket";
    case Kind::TerminalMaster:
      return "the terminal master " + d.target;
    case Kind::TerminalSlave:
      return "the terminal slave " + d.target;
    case Kind::Directory:
      return "the directory " + d.target;
    default:
      return d.target;
  }
}

std::string whatWithMode(const Descriptor& d) {
  // A pipe's end already tells its direction, and a socket is not described by an access mode, so
  // neither gets one appended.
  if (d.kind == Kind::Pipe || d.kind == Kind::Socket) return what(d);
  return what(d) + ", " + accessMode(d.flags);
}

std::string socketState(int state) {
  switch (state) {
    case kEstablished:
      return "connected";
    case kSynSent:
      return "connecting";
    case kClose:
      return "unconnected";
    case kListen:
      return "listening";
    default:
      return fmt::format("in state {}", state);
  }
}

std::string shutdown(int how) {
  // `how` is a mask, bit 0 for receiving and bit 1 for sending, so 0 means nothing is shut down.
  // The SHUT_ arguments of shutdown(2) are numbered differently: there 0 is SHUT_RD.
  switch (how & 3) {
    case 0:
      return "open both ways";
    case 1:
      return "shut down for receiving";
    case 2:
      return "shut down for sending";
    default:
      return "shut down both ways";
  }
}

std::string peer(SocketFacts::Peer peer) {
  switch (peer) {
    case SocketFacts::Peer::None:
      return "no peer";
    case SocketFacts::Peer::Closed:
      return "a closed peer";
    case SocketFacts::Peer::Guest:
      return "a peer in the guest";
    case SocketFacts::Peer::Outside:
      return "a peer outside the guest";
    default:
      return "a peer not known";
  }
}

// `word` is 0 for input, 1 for output, 2 for control and 3 for local modes, the numbering
// terminalModes uses too. Only single-bit flags are listed; fields of several bits, such as CSIZE,
// are not in these tables, so a difference in them matches no entry.
std::vector<std::pair<std::uint32_t, std::string>> terminalFlags(int word) {
  switch (word) {
    case 0:
      return {{IGNBRK, "IGNBRK"}, {BRKINT, "BRKINT"},   {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},
              {INPCK, "INPCK"},   {ISTRIP, "ISTRIP"},   {INLCR, "INLCR"},   {IGNCR, "IGNCR"},
              {ICRNL, "ICRNL"},   {IUCLC, "IUCLC"},     {IXON, "IXON"},     {IXANY, "IXANY"},
              {IXOFF, "IXOFF"},   {IMAXBEL, "IMAXBEL"}, {IUTF8, "IUTF8"}};
    case 1:
      return {{OPOST, "OPOST"}, {OLCUC, "OLCUC"},   {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"},
              {ONOCR, "ONOCR"}, {ONLRET, "ONLRET"}, {OFILL, "OFILL"}, {OFDEL, "OFDEL"}};
    case 2:
      return {{CSTOPB, "CSTOPB"}, {CREAD, "CREAD"},   {PARENB, "PARENB"},  {PARODD, "PARODD"},
              {HUPCL, "HUPCL"},   {CLOCAL, "CLOCAL"}, {CRTSCTS, "CRTSCTS"}};
    default:
      return {{ISIG, "ISIG"},     {ICANON, "ICANON"},   {XCASE, "XCASE"},     {ECHO, "ECHO"},
              {ECHOE, "ECHOE"},   {ECHOK, "ECHOK"},     {ECHONL, "ECHONL"},   {NOFLSH, "NOFLSH"},
              {TOSTOP, "TOSTOP"}, {ECHOCTL, "ECHOCTL"}, {ECHOPRT, "ECHOPRT"}, {ECHOKE, "ECHOKE"},
              {FLUSHO, "FLUSHO"}, {PENDIN, "PENDIN"},   {IEXTEN, "IEXTEN"},   {EXTPROC, "EXTPROC"}};
  }
}

std::string terminalModes(int word) {
  static constexpr const char* names[] = {"input modes", "output modes", "control modes", "local modes"};
  // The mask keeps the index inside the table, but 4 would wrap to "input modes" where
  // terminalFlags falls back to the local ones; the two agree for 0 to 3.
  return names[word & 3];
}

std::string controlCharacter(std::size_t index) {
  // A name's position is its index in c_cc on Linux, from VINTR at 0 to VEOL2 at 16, so the order
  // must not change. Index 17 and beyond are given by number.
  static constexpr const char* names[] = {"VINTR",    "VQUIT",    "VERASE",  "VKILL",  "VEOF",  "VTIME",
                                          "VMIN",     "VSWTC",    "VSTART",  "VSTOP",  "VSUSP", "VEOL",
                                          "VREPRINT", "VDISCARD", "VWERASE", "VLNEXT", "VEOL2"};
  return index < std::size(names) ? names[index] : fmt::format("control character {}", index);
}

std::string mapping(const Mapping& m) {
  std::string backing;
  // The segment is tested first, so its key is shown whatever `backing` holds. An 8192-byte
  // mapping with perms "rw-p" and neither key nor backing reads "8 KiB, rw-p, anonymous".
  if (m.segmentKey) {
    backing = fmt::format("System V segment with key {}", *m.segmentKey);
  } else if (m.backing.empty()) {
    backing = "anonymous";
  } else {
    // Shared anonymous memory is a deleted /dev/zero to the kernel, and nothing else.
    backing = m.backing + (m.deleted && m.backing != "/dev/zero" ? ", deleted" : "");
  }
  return fmt::format("{}, {}, {}", size(m.end - m.start), m.perms, backing);
}

std::string systemVObject(const SystemVObject& object) {
  const char* type = object.type == SystemVObject::Type::Segment ? "shared memory segment"
                     : object.type == SystemVObject::Type::Queue ? "message queue"
                                                                 : "semaphore set";
  // Key 0 is IPC_PRIVATE, which any number of objects can share, so only the id tells them apart.
  if (object.key == 0) return fmt::format("the private {} with id {}", type, object.id);
  return fmt::format("the {} with key {}", type, object.key);
}

}  // namespace suite::ledger::words
