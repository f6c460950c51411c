// Handing descriptors over a Unix socket (SCM_RIGHTS), in plain system calls only: the
// guest's init sends its terminal's master this way from a copy of a multi-threaded
// process, and the criu adapter hands the request clients their channel.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace suite {

// Sends the `count` descriptors `fds` (at most 4) with the `size` bytes of `payload` on
// `socket`; true when the whole payload went.
inline bool sendDescriptors(int socket, const void* payload, std::size_t size, const int* fds,
                            std::size_t count) {
  constexpr std::size_t kMost = 4;
  if (count == 0 || count > kMost || size == 0) return false;
  iovec data{const_cast<void*>(payload), size};
  alignas(cmsghdr) char control[CMSG_SPACE(kMost * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  ssize_t n;
  do n = sendmsg(socket, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

}  // namespace suite
