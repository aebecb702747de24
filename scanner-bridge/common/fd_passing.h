// A descriptor passed along with the bytes of a local stream socket (the read slots' memory).
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace vodo {

// send() of the first bytes of a frame with passFd riding along; never raises SIGPIPE or blocks.
ssize_t sendWithFd(int socketFd, const char* data, size_t size, int passFd);
// recv() that keeps a descriptor coming along in *passed (owned by the caller, close-on-exec):
// only the latest is kept, an earlier one still there is closed. Never blocks.
ssize_t receiveKeepingFd(int socketFd, char* into, size_t room, int* passed);

}  // namespace vodo
