// One executor's connection, used on its descriptor from whatever thread the front end calls on.
#pragma once

#include <QByteArray>

#include "scanner-bridge/common/bridge_frame.h"

class ExecutorLink {
 public:
  explicit ExecutorLink(int fd);
  ~ExecutorLink();
  ExecutorLink(const ExecutorLink&) = delete;
  ExecutorLink& operator=(const ExecutorLink&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes one whole frame (never raising SIGPIPE); a failed write closes the link.
  bool send(const vodo::Message& message);

  enum class Wait { Reply, Timeout, Broken };
  // Takes the next whole reply. A timeout, a bad frame or the end of the connection closes the
  // link, so that no late reply is ever taken as the answer to a later request.
  Wait receive(int timeoutMs, vodo::Message* reply);
  void close();

 private:
  int fd_;
  QByteArray buffer_;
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
