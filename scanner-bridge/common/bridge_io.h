// Sending and taking bridge messages on a Qt local socket (the executor's side of the connection).
#pragma once

#include <QLocalSocket>
#include <QString>

#include "scanner-bridge/common/bridge_frame.h"

// A passFd of 0 or more goes along with the message's first bytes (the caller keeps it open).
void vodo_sendData(QLocalSocket* socket, vodo::Message message, int passFd = -1);
// Sends an encoded frame of a message with keyCount keys named funcName, as vodo_sendData does.
void vodo_sendFrame(QLocalSocket* socket, const QByteArray& frame, int keyCount,
                    const char* funcName, int passFd = -1);
// One whole message, or an empty one when no whole frame could be taken.
vodo::Message vodo_getData(QLocalSocket* socket);
void vodo_sendError(QLocalSocket* socket, const QString& error);

namespace vodo {

// How long the rest of a frame whose header has arrived is waited for, in all.
inline constexpr int kFrameRestWaitMs = 3000;
inline constexpr int kWriteWaitMs = 30000;

enum class FrameRead { None, Complete, ProtocolError };

// Takes one whole frame if its header is there, waiting for the rest up to kFrameRestWaitMs in
// all; never consumes part of a frame. A bad length or a body that does not decode exactly is a
// protocol error: the connection is aborted.
FrameRead readFrame(QLocalSocket* socket, Message* message);

// The text of "B_FUNC_NAME" in the local encoding, for log lines.
QByteArray funcNameText(const Message& message);

}  // namespace vodo
