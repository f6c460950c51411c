// A guest's terminal (Output::Terminal): its master on this side, taken where this side
// opened the pair or received from an init that opened it in the guest's own devpts
// instance, and its slave side opened again from that master, wherever the slave lives
// (for the guest's output at its start, or for a checkpointer restoring the tree).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "guest.hpp"
#include "guest_detail.hpp"

namespace suite {

using guest_detail::checked;
using guest_detail::setNonBlocking;
using guest_detail::systemError;

namespace {

// The descriptor the init sent on `socket` (guest_launch.cpp), close-on-exec; none when the other
// end closed first or nothing came within `timeout`.
Fd receiveDescriptor(int socket, std::chrono::milliseconds timeout) {
  pollfd ready{socket, POLLIN, 0};
  int polled;
  do polled = poll(&ready, 1, static_cast<int>(timeout.count()));
  while (polled < 0 && errno == EINTR);
  if (polled <= 0) return Fd();
  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n != 1) return Fd();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
  }
  return Fd();
}

}  // namespace

// `master` becomes this side of the guest's terminal: what it reads, and what names the
// slave side.
void Guest::takeTerminal(Fd master) {
  unsigned index = 0;
  checked(ioctl(master.get(), TIOCGPTN, &index), "the index of the guest's terminal");
  out_.fd = std::move(master);
  terminal_ = "/dev/pts/" + std::to_string(index);
  Fd slave = openTerminal();
  struct stat sb;
  checked(fstat(slave.get(), &sb), "stat the guest's terminal");
  terminalDevice_ = TerminalDevice{sb.st_rdev, sb.st_dev};
}

// The master of the terminal the init opened in the guest's devpts instance, once it
// sends it; an init that fails first says why on the start-error pipe.
void Guest::receiveTerminal(Channels& c) {
  Fd master = receiveDescriptor(c.sync.get(), 10s);
  if (!master) {
    awaitExec(std::move(c.startError));
    throw std::runtime_error("the guest's init did not hand over the terminal of " + program_);
  }
  terminalNamespace_ =
      Fd(::open(("/proc/" + std::to_string(init_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!terminalNamespace_) throw systemError("cannot hold the mount namespace of " + program_);
  takeTerminal(std::move(master));
  setNonBlocking(out_.fd);
}

Fd Guest::openTerminal() const {
  if (terminal_.empty()) throw std::runtime_error(program_ + " has no terminal");
  if (!out_.fd) throw std::runtime_error("the terminal of " + program_ + " is closed on this side");
  // Close-on-exec is set on the descriptor afterwards: given to the ioctl, it would stay
  // in the open file's flags, which the guest's descriptors share once handed over.
  Fd slave(checked(ioctl(out_.fd.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY),
                   "open the slave side of the guest's terminal " + terminal_));
  checked(fcntl(slave.get(), F_SETFD, FD_CLOEXEC), "fcntl");
  return slave;
}

}  // namespace suite
