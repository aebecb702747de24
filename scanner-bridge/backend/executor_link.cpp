/*
 * Carries framed messages over one executor's stream socket and lets read requests run ahead of
 * their replies. Replies are matched to requests by order alone: ahead_ lists the handles of
 * unanswered reads as sent, and kept_ stores replies that came in while something else was being
 * served. So send() settles ahead_ first, while sendAhead() writes at once and adds to it.
 * receive() assembles one frame per call and resumes where an interrupted wait stopped; close()
 * resets all this shared state. ExecutorServer listens on a socket path and accepts the
 * connections.
 */
#include "scanner-bridge/backend/executor_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "scanner-bridge/common/fd_passing.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {
// Bounds the writing of one whole frame, not of each piece of it.
constexpr int kWriteWaitMs = 30000;
}

// Deadlines are built on this clock because setting the system time does not move it. Fractions
// are cut: 12 s and 345678901 ns give 12345.
qint64 monotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The link owns fd from here on; close() or the destructor closes it.
ExecutorLink::ExecutorLink(int fd, int replyTimeoutMs) : fd_(fd), replyTimeoutMs_(replyTimeoutMs) {}

ExecutorLink::~ExecutorLink() { close(); }

// Can be called repeatedly, since each descriptor becomes -1 once closed. The queues go too: after
// a failure aheadOf() is 0 for every handle.
void ExecutorLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (passedFd_ >= 0) ::close(passedFd_);
  passedFd_ = -1;
  buffered_ = 0;
  inPayload_ = false;
  payload_ = QByteArray();
  prefix_.clear();
  ahead_.clear();
  kept_.clear();
}

int ExecutorLink::takePassedFd() {
  const int fd = passedFd_;
  // Gives up ownership; otherwise close() would close a descriptor that now belongs to the caller.
  passedFd_ = -1;
  return fd;
}

bool ExecutorLink::send(const Message& message) {
  if (fd_ >= 0 && !ahead_.empty() && !settleAhead()) return false;
  return sendFrame(message);
}

bool ExecutorLink::sendFrame(const Message& message) {
  if (fd_ < 0) {
    logMessage(LOG_DEBUG, "socket disconnect");
    return false;
  }
  const QByteArray frame = encodeFrame(message);
  const char* p = frame.constData();
  qint64 left = frame.size();
  const qint64 deadline = monotonicMs() + kWriteWaitMs;
  while (left > 0) {
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking, so the deadline
    // is enforced by the poll below. That poll's result is not needed: the next send shows whether
    // there is room.
    const ssize_t n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const qint64 wait = deadline - monotonicMs();
    if (n < 0 && errno == EAGAIN && wait > 0) {  // EWOULDBLOCK is EAGAIN here
      struct pollfd pfd = {fd_, POLLOUT, 0};
      poll(&pfd, 1, static_cast<int>(wait));
      continue;
    }
    logMessage(LOG_ERROR, "send data failed : %s", n < 0 ? strerror(errno) : "timeout");
    // Part of the frame may be out already, and the executor would take the next frame's bytes for
    // the rest of it, so the link cannot be used further.
    close();
    return false;
  }
  logMessage(LOG_DEBUG, "send data(%d) ,keynum:%d funcname:%s", static_cast<int>(frame.size()),
             static_cast<int>(message.size()),
             message.value(key::FUNC_NAME).toString().toLocal8Bit().constData());
  return true;
}

// Resizing may move the storage, so pointers taken into buffer_ earlier are no longer valid.
// buffered_ is not advanced here; the caller adds what really arrived.
char* ExecutorLink::bufferRoom(size_t n) {
  if (buffer_.size() < buffered_ + n) buffer_.resize(buffered_ + n);
  return buffer_.data() + buffered_;
}

bool ExecutorLink::receiveSome(char* into, size_t room, qint64 deadline, const Interrupt* interrupt,
                               Wait* wait, size_t* got) {
  for (;;) {
    const qint64 left = deadline - monotonicMs();
    if (left <= 0) {
      close();
      *wait = Wait::Timeout;
      return false;
    }
    struct pollfd pfd[2] = {{fd_, POLLIN, 0}, {interrupt ? interrupt->fd : -1, POLLIN, 0}};
    // The cap keeps the value within an int; a poll that ends early just goes round again, and the
    // deadline check above decides.
    const int r = poll(pfd, interrupt ? 2 : 1, static_cast<int>(std::min<qint64>(left, 1 << 30)));
    if (r <= 0) continue;
    // Looked at before the data, so when both are ready an interrupt that applies wins and the
    // reply's bytes stay in the socket. One that does not apply is drained, or poll would return
    // at once forever, and the wait goes on.
    if (interrupt && (pfd[1].revents & POLLIN)) {
      quint64 count = 0;
      while (::read(interrupt->fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      if (interrupt->applies()) {
        *wait = Wait::Interrupted;
        return false;
      }
    }
    if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = receiveKeepingFd(fd_, into, room, &passedFd_);
    if (n > 0) {
      *got = size_t(n);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      logMessage(LOG_DEBUG, "socket disconnect");
      close();
      *wait = Wait::Broken;
      return false;
    }
  }
}

ExecutorLink::Wait ExecutorLink::finishReadReply(Message* reply) {
  inPayload_ = false;
  const char* suffix = buffer_.data();
  bool decoded = true;
  // The usual end of a read reply: the message is put together from head_ and payload_ without
  // running the decoder over the image bytes.
  if (isReadReplySuffix(suffix)) {
    *reply = Message{{key::FUNC_NAME, QString::fromLatin1(func::READ)},
                     {key::SANE_STATUS, head_.status},
                     {key::READ_LENGTH, head_.length},
                     {key::READ_DATA, payload_}};
  } else {
    // The same beginning with another end: the full decoder judges the whole body.
    decoded = decodeFrameBody(
        prefix_ + payload_ + QByteArray(suffix, static_cast<int>(kReadReplySuffix)), reply);
  }
  // Only now may the suffix leave buffer_, because the pointer used above refers to its first
  // bytes.
  buffered_ -= size_t(kReadReplySuffix);
  if (buffered_ > 0) memmove(buffer_.data(), buffer_.data() + kReadReplySuffix, buffered_);
  const qint64 length = kReadReplyPrefix + payload_.size() + kReadReplySuffix;
  payload_ = QByteArray();
  prefix_.clear();
  return tookFrame(decoded, length, *reply);
}

ExecutorLink::Wait ExecutorLink::tookFrame(bool decoded, qint64 bodyLength, const Message& reply) {
  if (!decoded) {
    logMessage(LOG_ERROR, "frame body error, closing the connection");
    close();
    return Wait::Broken;
  }
  logMessage(LOG_DEBUG, "get data(%d) ,keynum:%d funcname:%s", static_cast<int>(bodyLength + 8),
             static_cast<int>(reply.size()),
             reply.value(key::FUNC_NAME).toString().toLocal8Bit().constData());
  return Wait::Reply;
}

ExecutorLink::Wait ExecutorLink::receive(int timeoutMs, Message* reply,
                                         const Interrupt* interrupt) {
  if (fd_ < 0) return Wait::Broken;
  // One deadline covers the whole frame: with a timeout of 10000, a header that arrives after 9000
  // ms leaves 1000 ms for the rest.
  const qint64 deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  const size_t headAndPrefix = size_t(kFrameHeaderSize + kReadReplyPrefix);
  // Each round either completes a frame or reads once and decides again from the members, which is
  // why a call after an interrupted wait carries on in the middle of a frame.
  for (;;) {
    Wait wait = Wait::Broken;
    size_t got = 0;
    if (inPayload_) {
      // Asks for no more than the payload lacks, so the suffix never lands in it: with a length of
      // 1000 and 400 taken, at most 600 bytes go in at offset 400.
      if (payloadTaken_ < head_.length) {
        if (!receiveSome(payload_.data() + payloadTaken_, size_t(head_.length - payloadTaken_),
                         deadline, interrupt, &wait, &got)) {
          return wait;
        }
        payloadTaken_ += qint64(got);
        continue;
      }
      const size_t suffix = size_t(kReadReplySuffix);
      if (buffered_ >= suffix) return finishReadReply(reply);
      if (!receiveSome(bufferRoom(suffix - buffered_), suffix - buffered_, deadline, interrupt,
                       &wait, &got)) {
        return wait;
      }
      buffered_ += got;
      continue;
    }
    size_t need = headAndPrefix;
    if (buffered_ >= size_t(kFrameHeaderSize)) {
      const qint64 length = frameBodyLength(buffer_.data());
      // Without a valid length the start of the next frame cannot be found, so the stream is given
      // up.
      if (length < 0) {
        logMessage(LOG_ERROR, "frame length error, closing the connection");
        close();
        return Wait::Broken;
      }
      need = size_t(kFrameHeaderSize + length);
      if (buffered_ >= need) {
        // Decoded in place: the payload is copied once, into the message.
        const bool decoded = decodeFrameBody(
            QByteArray::fromRawData(buffer_.data() + kFrameHeaderSize, static_cast<int>(length)),
            reply);
        // The decoder reads straight from buffer_, so these bytes may be overwritten only after it
        // has finished.
        buffered_ -= need;
        if (buffered_ > 0) memmove(buffer_.data(), buffer_.data() + need, buffered_);
        return tookFrame(decoded, length, *reply);
      }
      // A read reply's image bytes go from the system straight into the buffer the message
      // hands on, once its prefix has shown what it is.
      if (buffered_ >= headAndPrefix &&
          parseReadReplyPrefix(buffer_.data() + kFrameHeaderSize, length, &head_)) {
        prefix_ = QByteArray(buffer_.data() + kFrameHeaderSize, int(kReadReplyPrefix));
        payload_ = QByteArray(head_.length, Qt::Uninitialized);
        // Payload bytes that came along with the prefix move over, but nothing after them: of 50
        // bytes with a length of 32, 32 are copied and 18 stay in buffer_.
        payloadTaken_ = std::min<qint64>(qint64(buffered_ - headAndPrefix), head_.length);
        memcpy(payload_.data(), buffer_.data() + headAndPrefix, size_t(payloadTaken_));
        const size_t used = headAndPrefix + size_t(payloadTaken_);
        buffered_ -= used;
        if (buffered_ > 0) memmove(buffer_.data(), buffer_.data() + used, buffered_);
        inPayload_ = true;
        continue;
      }
      // Until the prefix is complete, no more than the prefix is asked for, or image bytes would
      // land in buffer_ and be copied again. A shorter frame keeps its own smaller need.
      if (buffered_ < headAndPrefix) need = std::min(need, headAndPrefix);
    }
    // Only what this frame still lacks (at first its header and a read reply's prefix), so that
    // the next frame's bytes wait in the system for their turn; never allocated from a length
    // before its bytes arrive: the buffer grows by at most 4 MiB a read.
    const size_t want = std::min<size_t>(need - buffered_, 4 << 20);
    if (!receiveSome(bufferRoom(want), want, deadline, interrupt, &wait, &got)) return wait;
    buffered_ += got;
  }
}

// Uses sendFrame(), as send() would first wait for all outstanding replies. The handle is queued
// only after a complete write, so ahead_ matches what the executor was sent.
bool ExecutorLink::sendAhead(quint64 handle, const Message& request) {
  if (!sendFrame(request)) return false;
  ahead_.push_back(handle);
  return true;
}

// Two requests still unanswered and one reply in kept_ count as 3.
int ExecutorLink::aheadOf(quint64 handle) const {
  const auto kept = kept_.find(handle);
  return int(std::count(ahead_.begin(), ahead_.end(), handle)) +
         (kept == kept_.end() ? 0 : int(kept->second.size()));
}

// Each reply gets the full replyTimeoutMs_, so three outstanding ones may take three times as
// long. On failure receive() has closed the link and emptied both queues.
bool ExecutorLink::settleAhead() {
  while (!ahead_.empty()) {
    Message reply;
    if (receive(replyTimeoutMs_, &reply) != Wait::Reply) {
      logMessage(LOG_ERROR, "Timeout waiting for response : %s", func::READ);
      return false;
    }
    kept_[ahead_.front()].push_back(std::move(reply));
    ahead_.pop_front();
  }
  return true;
}

ExecutorLink::Ahead ExecutorLink::takeAhead(quint64 handle, int timeoutMs, Message* reply,
                                            const Interrupt* interrupt) {
  auto kept = kept_.find(handle);
  // Kept replies are older than any still to come, so they go first.
  if (kept != kept_.end()) {
    *reply = std::move(kept->second.front());
    kept->second.pop_front();
    // An entry in kept_ is never left empty; the front() above relies on that.
    if (kept->second.empty()) kept_.erase(kept);
    return Ahead::Reply;
  }
  // Waiting with nothing outstanding would only run into the timeout and close the link.
  if (std::find(ahead_.begin(), ahead_.end(), handle) == ahead_.end()) return Ahead::None;
  // Replies come in the order of their requests: those of other handles on the way are kept.
  for (;;) {
    Message next;
    switch (receive(timeoutMs, &next, interrupt)) {
      case Wait::Reply:
        break;
      case Wait::Interrupted:
        return Ahead::Interrupted;
      case Wait::Timeout:
      case Wait::Broken:
        logMessage(LOG_ERROR, "Timeout waiting for response : %s", func::READ);
        return Ahead::Lost;
    }
    const quint64 owner = ahead_.front();
    // Removed only once its whole reply is in, so an interrupted wait leaves ahead_ in step with
    // the socket.
    ahead_.pop_front();
    if (owner == handle) {
      *reply = std::move(next);
      return Ahead::Reply;
    }
    kept_[owner].push_back(std::move(next));
  }
}

// A request already sent cannot be taken back, so its reply has to be read. This collects the
// replies of other handles as well, which stay in kept_ for them. If this handle has only kept
// replies, nothing is waited for.
void ExecutorLink::dropAhead(quint64 handle) {
  if (std::find(ahead_.begin(), ahead_.end(), handle) != ahead_.end()) settleAhead();
  kept_.erase(handle);
}

// Does not wait. A request sent after this must not expect an answer, as the first reply to arrive
// may be an abandoned one.
void ExecutorLink::abandonAhead() {
  ahead_.clear();
  kept_.clear();
}

ExecutorServer::~ExecutorServer() { close(); }

void ExecutorServer::remove() {
  close();
  // path_ is set only by a listen() that succeeded, and clearing it makes a second call harmless.
  if (!path_.isEmpty()) unlink(path_.constData());
  path_.clear();
}

bool ExecutorServer::listen(const QByteArray& path, QByteArray* error) {
  close();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 bytes fit and 108
  // are refused.
  if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
    *error = "path too long";
    return false;
  }
  memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The mode is set between bind and listen: until listen succeeds connections are refused, so
  // none gets in under wider permissions.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.constData(), 0600) != 0 || ::listen(fd_, 64) != 0) {
    *error = strerror(errno);
    // Comes after strerror, since closing may change errno.
    close();
    return false;
  }
  path_ = path;
  return true;
}

int ExecutorServer::accept(qint64 deadlineMs) {
  while (fd_ >= 0) {
    // Past the deadline a connection already waiting is still taken.
    const qint64 wait = std::max<qint64>(deadlineMs - monotonicMs(), 0);
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(wait)) <= 0) {
      if (monotonicMs() >= deadlineMs) return -1;
      continue;
    }
    // The listening socket is non-blocking, so if the connection has gone since the poll this
    // fails at once and the wait resumes.
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel recorded these ids when the peer connected. A refused peer does not end the wait;
    // the next one is awaited until the same deadline.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        (cred.uid == getuid() || cred.uid == 0)) {
      return fd;
    }
    logMessage(LOG_ERROR, "refused a connection of uid %d", int(cred.uid));
    ::close(fd);
  }
  return -1;
}

// path_ is kept, because remove() still needs it to delete the socket file.
void ExecutorServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
