// One executor's connection, used on its descriptor from whatever thread the front end calls on.
#pragma once

#include <QByteArray>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "scanner-bridge/common/bridge_frame.h"

class ExecutorLink {
 public:
  // replyTimeoutMs bounds the wait for a reply read ahead that another request must come after.
  ExecutorLink(int fd, int replyTimeoutMs);
  ~ExecutorLink();
  ExecutorLink(const ExecutorLink&) = delete;
  ExecutorLink& operator=(const ExecutorLink&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes one whole frame (never raising SIGPIPE); a failed write closes the link.
  bool send(const vodo::Message& message);

  // What may end a wait before its reply: a descriptor that turns readable (it is drained), and
  // whether that concerns this wait.
  struct Interrupt {
    int fd;
    std::function<bool()> applies;
  };

  enum class Wait { Reply, Timeout, Broken, Interrupted };
  // Takes the next whole reply. A timeout, a bad frame or the end of the connection closes the
  // link, so that no late reply is ever taken as the answer to a later request. An interrupted
  // wait leaves the link as it was: the reply is still to come.
  Wait receive(int timeoutMs, vodo::Message* reply, const Interrupt* interrupt = nullptr);
  void close();
  // The descriptor that came with the replies taken since the last call, or -1; the caller owns
  // it. Only the latest is kept: an earlier one nobody took is closed.
  int takePassedFd();

  // Read-ahead: read requests of device handles whose replies are still to come, in the order
  // sent. Before anything else is sent, their replies are taken and kept for their handles' next
  // reads, so that no other request ever takes one for its own.
  bool sendAhead(quint64 handle, const vodo::Message& request);
  // Requests sent ahead for the handle whose replies its reads have not taken yet.
  int aheadOf(quint64 handle) const;
  // The oldest reply read ahead for the handle, kept or waited for; None when nothing was read
  // ahead for it. A wait that fails closes the link as receive() does; an interrupted wait keeps
  // the requests outstanding.
  enum class Ahead { None, Reply, Lost, Interrupted };
  Ahead takeAhead(quint64 handle, int timeoutMs, vodo::Message* reply,
                  const Interrupt* interrupt = nullptr);
  // Cancel, close and a new start: what was read ahead for the handle is consumed and dropped.
  void dropAhead(quint64 handle);
  // Exit: the link is closed next, so an outstanding reply is left unread.
  void abandonAhead();

 private:
  bool sendFrame(const vodo::Message& message);
  bool settleAhead();
  // Room in buffer_ for at least n more bytes.
  char* bufferRoom(size_t n);
  // Takes what the descriptor has, up to room bytes, after waiting for it; false once the link
  // is closed (the wait's outcome is in *wait).
  bool receiveSome(char* into, size_t room, qint64 deadline, const Interrupt* interrupt, Wait* wait,
                   size_t* got);
  Wait finishReadReply(vodo::Message* reply);
  // The end of taking a frame: a body that did not decode closes the link.
  Wait tookFrame(bool decoded, qint64 bodyLength, const vodo::Message& reply);

  int fd_;
  int replyTimeoutMs_;
  int passedFd_ = -1;
  // Bytes received and not yet taken; the capacity is kept from frame to frame.
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  // A read reply whose image bytes are being received straight into payload_: its head, the
  // bytes taken so far and the prefix as it came (for a reply that ends otherwise).
  bool inPayload_ = false;
  vodo::ReadReplyHead head_{};
  QByteArray payload_;
  qint64 payloadTaken_ = 0;
  QByteArray prefix_;
  std::deque<quint64> ahead_;
  std::map<quint64, std::deque<vodo::Message>> kept_;
};

// A listening socket for executors: owner-only, closed on exec.
class ExecutorServer {
 public:
  ExecutorServer() = default;
  ~ExecutorServer();
  ExecutorServer(const ExecutorServer&) = delete;
  ExecutorServer& operator=(const ExecutorServer&) = delete;

  bool listen(const QByteArray& path, QByteArray* error);
  // The next connection of our own user or root before the deadline (CLOCK_MONOTONIC ms), or -1.
  int accept(qint64 deadlineMs);
  // Stops listening; the socket file stays until remove().
  void close();
  // The descriptor that came with the replies taken since the last call, or -1; the caller owns
  // it. Only the latest is kept: an earlier one nobody took is closed.
  int takePassedFd();
  void remove();
  const QByteArray& path() const { return path_; }

 private:
  int fd_ = -1;
  QByteArray path_;
};

qint64 monotonicMs();
