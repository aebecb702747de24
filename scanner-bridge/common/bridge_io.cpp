#include "scanner-bridge/common/bridge_io.h"

#include <QElapsedTimer>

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

void vodo_sendData(QLocalSocket* socket, Message message) {
  if (!socket) {
    logMessage(LOG_DEBUG, "socket disconnect");
    return;
  }
  const QByteArray frame = encodeFrame(message);
  socket->write(frame);
  // Hand the whole frame to the system before going on, within the write wait.
  QElapsedTimer waited;
  waited.start();
  while (socket->bytesToWrite() > 0 && socket->state() == QLocalSocket::ConnectedState) {
    const qint64 left = kWriteWaitMs - waited.elapsed();
    if (left <= 0 || !socket->waitForBytesWritten(static_cast<int>(left))) break;
  }
  logMessage(LOG_DEBUG, "send data(%d) ,keynum:%d funcname:%s", static_cast<int>(frame.size()),
             static_cast<int>(message.size()), funcNameText(message).constData());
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
