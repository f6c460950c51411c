// velto_launch: how the driver's criu checkpointer starts a guest that calls the
// checkpointer's interface.
//
//   VELTO_LAUNCH_SOCKET=NAME velto_launch PROGRAM [ARGS...]
//
// It connects to the driver's abstract Unix socket NAME, receives the guest's ends of the
// channel (two pipe ends) and a token, puts the pipe ends at the fixed descriptors of
// protocol.hpp, sets VELTO_CHANNEL_TOKEN, removes VELTO_LAUNCH_SOCKET and replaces itself
// with PROGRAM (its argv[0] is PROGRAM as given), keeping its pid. The driver hands the
// channel over only after it has checked that the caller is the guest's main process.
// Status 127, with a line on standard error, when any of this fails.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.hpp"

namespace {

constexpr int failureStatus = 127;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "velto_launch: %s: %s\n", what, strerror(errno));
  exit(failureStatus);
}

// How long the driver may take to hand the channel over.
constexpr int handOverSeconds = 30;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s=NAME velto_launch PROGRAM [ARGS...]\n", velto::launchSocketVariable);
    return failureStatus;
  }
  const char* name = getenv(velto::launchSocketVariable);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name == nullptr || *name == '\0' || strlen(name) + 1 > sizeof address.sun_path) {
    errno = EINVAL;
    fail(velto::launchSocketVariable);
  }
  // Abstract: the name follows a NUL, and the address is as long as the name.
  memcpy(address.sun_path + 1, name, strlen(name));
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(name));

  int channel = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (channel < 0) fail("socket");
  timeval limit{handOverSeconds, 0};
  setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int connected;
  do connected = connect(channel, reinterpret_cast<sockaddr*>(&address), length);
  while (connected < 0 && errno == EINTR);
  if (connected < 0) fail("connect to the driver");

  char token[velto::tokenSize + 1] = {};
  iovec data{token, velto::tokenSize};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  while (got < 0 && errno == EINTR);
  if (got < 0) fail("receive the channel from the driver");
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (got != static_cast<ssize_t>(velto::tokenSize) || rights == nullptr || rights->cmsg_type != SCM_RIGHTS ||
      rights->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
    errno = EPROTO;
    fail("receive the channel from the driver");
  }
  int ends[2];
  memcpy(ends, CMSG_DATA(rights), sizeof ends);
  close(channel);

  // dup2 clears close-on-exec on the copies: they are the guest's to keep.
  if (dup2(ends[0], velto::requestFd) < 0 || dup2(ends[1], velto::replyFd) < 0) fail("place the channel");
  for (int end : ends) {
    if (end != velto::requestFd && end != velto::replyFd) close(end);
  }
  if (setenv(velto::tokenVariable, token, 1) != 0 || unsetenv(velto::launchSocketVariable) != 0)
    fail("setenv");
  execv(argv[1], argv + 1);
  fail(argv[1]);
}
