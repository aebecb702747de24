// One executor's connection, used on its descriptor from whatever thread the front end calls on.
#pragma once

#include <QByteArray>
#include <functional>
#include <map>
#include <optional>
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

  // Read-ahead: one read request of a device handle whose reply is still to come. Before
  // anything else is sent, that reply is taken and kept for the handle's next read, so that no
  // other request ever takes it for its own.
  bool sendAhead(quint64 handle, const vodo::Message& request);
  // The reply read ahead for the handle, kept or waited for; None when nothing was read ahead
  // for it. A wait that fails closes the link as receive() does.
  // An interrupted wait keeps the request outstanding.
  enum class Ahead { None, Reply, Lost, Interrupted };
  Ahead takeAhead(quint64 handle, int timeoutMs, vodo::Message* reply,
                  const Interrupt* interrupt = nullptr);
  // Cancel, close and a new start: what was read ahead for the handle is consumed and dropped.
  void dropAhead(quint64 handle);
  // Exit: the link is closed next, so an outstanding reply is left unread.
  void abandonAhead();

 private:
  bool settleAhead();

  int fd_;
  int replyTimeoutMs_;
  // Bytes received and not yet taken; the capacity is kept from frame to frame.
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  std::optional<quint64> ahead_;
  std::map<quint64, vodo::Message> kept_;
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
  void remove();
  const QByteArray& path() const { return path_; }

 private:
  int fd_ = -1;
  QByteArray path_;
};

qint64 monotonicMs();
