#include "scanner-bridge/common/bridge_io.h"

#include <errno.h>
#include <sys/socket.h>

#include <QElapsedTimer>

#include "scanner-bridge/common/fd_passing.h"
#include "scanner-bridge/common/sane_logger.h"

namespace vodo {

QByteArray funcNameText(const Message& message) {
  return message.value(key::FUNC_NAME).toString().toLocal8Bit();
}

FrameRead readFrame(QLocalSocket* socket, Message* message) {
  if (!socket) {
    logMessage(LOG_DEBUG, "socket disconnect");
    return FrameRead::None;
  }
  if (socket->bytesAvailable() < kFrameHeaderSize) return FrameRead::None;
  char header[kFrameHeaderSize];
  socket->peek(header, kFrameHeaderSize);
  const qint64 length = frameBodyLength(header);
  if (length < 0) {
    logMessage(LOG_ERROR, "frame length error, closing the connection");
    socket->abort();
    return FrameRead::ProtocolError;
  }
  QElapsedTimer waited;
  waited.start();
  while (socket->bytesAvailable() < kFrameHeaderSize + length) {
    const qint64 left = kFrameRestWaitMs - waited.elapsed();
    if (left <= 0 || socket->state() != QLocalSocket::ConnectedState) {
      logMessage(LOG_DEBUG, "Read timeout!");
      return FrameRead::None;
    }
    socket->waitForReadyRead(static_cast<int>(left));
  }
  socket->skip(kFrameHeaderSize);
  const QByteArray body = socket->read(length);
  if (!decodeFrameBody(body, message)) {
    logMessage(LOG_ERROR, "frame body error, closing the connection");
    socket->abort();
    return FrameRead::ProtocolError;
  }
  logMessage(LOG_DEBUG, "get data(%d) ,keynum:%d funcname:%s", static_cast<int>(body.size() + 8),
             static_cast<int>(message->size()), funcNameText(*message).constData());
  return FrameRead::Complete;
}

}  // namespace vodo

using namespace vodo;

void vodo_sendData(QLocalSocket* socket, Message message, int passFd) {
  if (!socket) {
    logMessage(LOG_DEBUG, "socket disconnect");
    return;
  }
  vodo_sendFrame(socket, encodeFrame(message), static_cast<int>(message.size()),
                 funcNameText(message).constData(), passFd);
}

namespace {

// Hands what Qt has queued to the system, within the write wait.
void flushQueued(QLocalSocket* socket) {
  QElapsedTimer waited;
  waited.start();
  while (socket->bytesToWrite() > 0 && socket->state() == QLocalSocket::ConnectedState) {
    const qint64 wait = kWriteWaitMs - waited.elapsed();
    if (wait <= 0 || !socket->waitForBytesWritten(static_cast<int>(wait))) break;
  }
}

}  // namespace

void vodo_sendFrame(QLocalSocket* socket, const QByteArray& frame, int keyCount,
                    const char* funcName, int passFd) {
  if (!socket) {
    logMessage(LOG_DEBUG, "socket disconnect");
    return;
  }
  const char* p = frame.constData();
  qint64 left = frame.size();
  // A descriptor goes with the frame's first bytes, so nothing queued may go before them.
  bool fdPending = passFd >= 0;
  if (fdPending) flushQueued(socket);
  // With nothing queued in Qt's buffer the frame goes straight to the descriptor, saving a copy
  // and a trip through the event loop; whatever the system does not take at once is queued.
  if (socket->bytesToWrite() == 0 && socket->state() == QLocalSocket::ConnectedState) {
    const int fd = static_cast<int>(socket->socketDescriptor());
    while (left > 0) {
      const ssize_t n = fdPending
                            ? sendWithFd(fd, p, static_cast<size_t>(left), passFd)
                            : ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        fdPending = false;
        p += n;
        left -= n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  // Without its descriptor the frame still says the same; the peer then does without.
  if (left > 0) socket->write(p, left);
  // Hand the whole frame to the system before going on.
  flushQueued(socket);
  logMessage(LOG_DEBUG, "send data(%d) ,keynum:%d funcname:%s", static_cast<int>(frame.size()),
             keyCount, funcName);
}

Message vodo_getData(QLocalSocket* socket) {
  Message message;
  if (readFrame(socket, &message) != FrameRead::Complete) return {};
  return message;
}

void vodo_sendError(QLocalSocket* socket, const QString& error) {
  logMessage(LOG_ERROR, "%s", error.toLocal8Bit().constData());
  vodo_sendData(socket, Message{{key::ERROR, error}});
}
