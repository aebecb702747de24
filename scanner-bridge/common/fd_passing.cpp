/*
 * Moves a descriptor across a Unix socket as SCM_RIGHTS control data beside ordinary bytes. Both
 * directions make one system call and hand back its result, so short counts and errno are left to
 * the caller.
 */
#include "scanner-bridge/common/fd_passing.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vodo {

namespace {
// Room for a few: a peer that sends more than one at a time loses the rest, never this side.
constexpr size_t kFdsAtOnce = 4;
}  // namespace

ssize_t sendWithFd(int socketFd, const char* data, size_t size, int passFd) {
  struct iovec io = {const_cast<char*>(data), size};
  // The union gives the byte buffer the alignment that a cmsghdr needs.
  union {
    char buffer[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buffer;
  msg.msg_controllen = sizeof control.buffer;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  // Any positive count means the descriptor has gone too, so the remaining bytes must be sent
  // without it.
  return ::sendmsg(socketFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t receiveKeepingFd(int socketFd, char* into, size_t room, int* passed) {
  struct iovec io = {into, room};
  union {
    char buffer[CMSG_SPACE(kFdsAtOnce * sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buffer;
  msg.msg_controllen = sizeof control.buffer;
  const ssize_t n = ::recvmsg(socketFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header: with 4-byte ints, two descriptors leave 8 bytes, giving 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      // *passed must start negative or hold a descriptor the caller owns, since it is closed here.
      if (*passed >= 0) ::close(*passed);
      memcpy(passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
  }
  return n;
}

}  // namespace vodo
