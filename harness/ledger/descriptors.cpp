// A process's descriptors: what /proc shows of each (its link, the file it stands for,
// its fdinfo), and what only the descriptor itself answers (a pipe's or socket's queue,
// a socket's family and type, a terminal's modes), asked of a duplicate borrowed with
// pidfd_getfd and closed at once; and what the kernel keeps of unix sockets (sock_diag).
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "ledger/reading.hpp"
#include "process_peek.hpp"

namespace suite::ledger::detail {

namespace {

constexpr std::string_view kDeleted = " (deleted)";
constexpr unsigned kPtyMasterMajor = 5, kPtyMasterMinor = 2;  // /dev/ptmx
constexpr unsigned kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143;
// The kernel's O_LARGEFILE (the C library's is 0 on x86-64): meaningless on a 64-bit
// process, set by some opens and not by others, and so not kept.
constexpr unsigned kLargeFile = 0100000;

Kind kindOf(const std::string& link, const struct stat& st) {
  if (link.rfind("anon_inode:", 0) == 0) return Kind::AnonInode;
  if (S_ISFIFO(st.st_mode)) return Kind::Pipe;
  if (S_ISSOCK(st.st_mode)) return Kind::Socket;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISCHR(st.st_mode)) {
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    if (major == kPtyMasterMajor && minor == kPtyMasterMinor) return Kind::TerminalMaster;
    if (major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast) return Kind::TerminalSlave;
    return Kind::Device;
  }
  if (S_ISBLK(st.st_mode)) return Kind::Device;
  return Kind::Other;
}

std::optional<std::uint32_t> bytesToRead(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

void readSocket(ReadDescriptor& read, int borrowed, const struct stat& st, UnixSockets& sockets) {
  SocketFacts facts;
  socklen_t size = sizeof facts.family;
  getsockopt(borrowed, SOL_SOCKET, SO_DOMAIN, &facts.family, &size);
  size = sizeof facts.type;
  getsockopt(borrowed, SOL_SOCKET, SO_TYPE, &facts.type, &size);
  facts.toRead = bytesToRead(borrowed);
  // A unix socket's SIOCOUTQ is the memory its messages in flight take, which depends on
  // how they were cut up (a restore sends them again as it likes); its peer's bytes to
  // read are what counts.
  if (int n = 0; facts.family != AF_UNIX && ioctl(borrowed, SIOCOUTQ, &n) == 0 && n >= 0)
    facts.toSend = static_cast<std::uint32_t>(n);
  if (facts.family == AF_UNIX) {
    if (auto unix = sockets.find(static_cast<std::uint32_t>(st.st_ino))) {
      facts.state = unix->state;
      facts.shutdown = unix->shutdown;
      facts.peer = !unix->hasPeer    ? SocketFacts::Peer::None
                   : unix->peer == 0 ? SocketFacts::Peer::Closed
                                     : SocketFacts::Peer::Outside;
      if (unix->hasPeer && unix->peer != 0) {
        read.peerInode = unix->peer;
        read.peerIdentity = fileIdentity(st.st_dev, unix->peer);
      }
    }
  }
  read.descriptor.socket = facts;
}

void readTerminal(ReadDescriptor& read, int borrowed, const struct stat& st) {
  TerminalFacts facts;
  const bool master = read.descriptor.kind == Kind::TerminalMaster;
  if (master) {
    if (unsigned index = 0; ioctl(borrowed, TIOCGPTN, &index) == 0) facts.index = static_cast<int>(index);
    if (int packet = 0; ioctl(borrowed, TIOCGPKT, &packet) == 0) facts.packetMode = packet != 0;
  } else {
    facts.index = static_cast<int>((::major(st.st_rdev) - kPtySlaveMajorFirst) * 256 + ::minor(st.st_rdev));
  }
  if (termios modes{}; tcgetattr(borrowed, &modes) == 0) {
    facts.iflag = modes.c_iflag;
    facts.oflag = modes.c_oflag;
    facts.cflag = modes.c_cflag;
    facts.lflag = modes.c_lflag;
    facts.cc.assign(modes.c_cc, modes.c_cc + VEOL2 + 1);
  }
  if (winsize size{}; ioctl(borrowed, TIOCGWINSZ, &size) == 0) {
    facts.rows = size.ws_row;
    facts.columns = size.ws_col;
  }
  facts.toRead = bytesToRead(borrowed);
  read.descriptor.terminal = facts;
  // Both sides of one pair are one object; a terminal of another kind is its device.
  if (facts.index >= 0) read.identity = "pty:" + std::to_string(facts.index);
}

// A file of /proc shows no size: what it holds is what a read gives.
constexpr long long kLargestProcFile = 1 << 20;

// The bytes a read of `fd` to its end gives; nullopt past kLargestProcFile.
std::optional<long long> bytesToItsEnd(int fd) {
  long long total = 0;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return total;
    total += n;
    if (total > kLargestProcFile) return std::nullopt;
  }
}

// The bytes file descriptor `fd` of `pid` holds (see Descriptor::size). A file of /proc
// is opened afresh through the process's link to it (which opens the file the descriptor
// is on, not a path as another process sees it), so that the process's own offset stays
// where it is, and read to its end from the process's root: the paths a maps file shows
// are written as its reader sees them.
std::optional<long long> sizeOf(pid_t pid, int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  struct statfs on {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (st.st_size > 0 || statfs(link.c_str(), &on) != 0 || on.f_type != PROC_SUPER_MAGIC) return st.st_size;
  Fd own(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!own) return std::nullopt;
  std::optional<long long> size;
  if (!underRootOf(pid, [&] { size = bytesToItsEnd(own.get()); })) return std::nullopt;
  return size;
}

// What only the descriptor answers, asked of a duplicate that is closed at once.
void readBorrowed(ReadDescriptor& read, const peek::ProcessHandle& process, const struct stat& st,
                  UnixSockets& sockets, std::vector<std::string>& unread) {
  const Kind kind = read.descriptor.kind;
  if (kind != Kind::Pipe && kind != Kind::Socket && kind != Kind::TerminalMaster &&
      kind != Kind::TerminalSlave)
    return;
  peek::Borrowed borrowed(process, read.descriptor.fd);
  if (!borrowed) {
    unread.push_back("fd " + std::to_string(read.descriptor.fd) + ": cannot borrow it: " + strerror(errno));
    return;
  }
  if (kind == Kind::Pipe) read.descriptor.queued = bytesToRead(borrowed.fd());
  if (kind == Kind::Socket) readSocket(read, borrowed.fd(), st, sockets);
  if (kind == Kind::TerminalMaster || kind == Kind::TerminalSlave) readTerminal(read, borrowed.fd(), st);
}

}  // namespace

std::string linkOf(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

bool stripDeleted(std::string& text) {
  if (text.size() < kDeleted.size() ||
      text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
    return false;
  text.resize(text.size() - kDeleted.size());
  return true;
}

std::string fileIdentity(dev_t device, ino_t inode) {
  return std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) + ":" +
         std::to_string(inode);
}

std::vector<ReadDescriptor> readDescriptors(pid_t pid, UnixSockets& sockets,
                                            std::vector<std::string>& unread) {
  std::vector<ReadDescriptor> descriptors;
  const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
  peek::ProcessHandle process(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    ReadDescriptor read;
    Descriptor& d = read.descriptor;
    try {
      d.fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    std::string link = linkOf(entry.path());
    struct stat st {};
    auto info = peek::fdInfo(pid, d.fd);
    // Closed since the directory was listed.
    if (link.empty() || ::stat(entry.path().c_str(), &st) != 0 || !info) continue;
    d.kind = kindOf(link, st);
    const bool unnamed = link.rfind("pipe:[", 0) == 0 || link.rfind("socket:[", 0) == 0;
    if (!unnamed) {
      d.deleted = d.kind != Kind::AnonInode && stripDeleted(link);
      d.target = link;
    }
    d.flags = info->flags & ~kLargeFile;
    d.offset = info->position;
    if (d.kind == Kind::File) d.size = sizeOf(pid, d.fd, st);
    read.identity = fileIdentity(st.st_dev, st.st_ino);
    readBorrowed(read, process, st, sockets, unread);
    descriptors.push_back(std::move(read));
  }
  if (error) unread.push_back("descriptors: " + error.message());
  std::sort(descriptors.begin(), descriptors.end(), [](const ReadDescriptor& a, const ReadDescriptor& b) {
    return a.descriptor.fd < b.descriptor.fd;
  });
  return descriptors;
}

std::vector<ReadMapping> readMappings(pid_t pid) {
  std::vector<ReadMapping> mappings;
  for (auto& entry : peek::mappings(pid)) {
    ReadMapping read;
    Mapping& m = read.mapping;
    m.start = entry.start;
    m.end = entry.end;
    m.perms = entry.perms;
    m.offset = entry.offset;
    std::string name = entry.name;
    m.deleted = name.empty() || name[0] != '[' ? stripDeleted(name) : false;
    // A System V segment shows as "/SYSV" and its key in 8 hexadecimal digits, its
    // segment id standing as the inode; a restore gives it its key, not always its id.
    if (name.size() == 13 && name.rfind("/SYSV", 0) == 0) {
      m.segmentKey = static_cast<std::int32_t>(std::strtoul(name.c_str() + 5, nullptr, 16));
      read.identity = "sysv:" + std::to_string(*m.segmentKey);
    } else {
      m.backing = name;
      if (entry.inode != 0) read.identity = fileIdentity(entry.device, entry.inode);
    }
    mappings.push_back(std::move(read));
  }
  return mappings;
}

bool UnixSockets::open() {
  if (tried_) return static_cast<bool>(netlink_);
  tried_ = true;
  auto make = [this] { netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); };
  if (sharesNamespace(pid_, "net")) {
    make();
  } else {
    inNamespaceOf(pid_, "net", make);
  }
  return static_cast<bool>(netlink_);
}

std::optional<UnixSockets::Facts> UnixSockets::find(std::uint32_t inode) {
  if (!open()) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = recv(netlink_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    for (int left = static_cast<int>(n); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found
      auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      Facts facts;
      facts.state = diag->udiag_state;
      int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
      for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, attributes);
           attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type == UNIX_DIAG_PEER) {
          facts.hasPeer = true;
          std::memcpy(&facts.peer, RTA_DATA(attribute), sizeof facts.peer);
        } else if (attribute->rta_type == UNIX_DIAG_SHUTDOWN) {
          facts.shutdown = *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
        }
      }
      return facts;
    }
  }
}

}  // namespace suite::ledger::detail
