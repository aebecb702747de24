// The requests of a running scan: each is one SANE call on a handle this executor issued.
#include <stdlib.h>

#include <algorithm>
#include <new>

#include "scanner-bridge/common/bridge_io.h"
#include "scanner-bridge/common/sane_logger.h"
#include "scanner-bridge/executor/sane_exec.h"

using namespace vodo;

void SaneExec::onGetParameters(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  SANE_Parameters p{};
  const SANE_Status status = sane_get_parameters(handle, &p);
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::GET_PARAMETERS)},
                         {key::SANE_STATUS, int(status)},
                         {key::PARAM_FORMAT, int(p.format)},
                         {key::PARAM_LAST_FRAME, int(p.last_frame)},
                         {key::PARAM_BYTES_PER_LINE, int(p.bytes_per_line)},
                         {key::PARAM_PIXELS_PER_LINE, int(p.pixels_per_line)},
                         {key::PARAM_LINES, int(p.lines)},
                         {key::PARAM_DEPTH, int(p.depth)}});
}

void SaneExec::onStart(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  const SANE_Status status = sane_start(handle);
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::START)}, {key::SANE_STATUS, int(status)}});
  logMessage(LOG_DEBUG, "startDevice finish status:%d", int(status));
}

void SaneExec::onRead(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  // SANE lets any read return fewer bytes than asked, so the bound only sizes one chunk.
  const int maxLength = std::clamp(message.value(key::READ_MAX_LENGTH).toInt(), 0, kMaxReadLength);
  // The image is read straight into the reply's frame.
  char* buffer = nullptr;
  try {
    buffer = readReply.prepare(maxLength);
  } catch (const std::bad_alloc&) {
    vodo_sendError(socket, QStringLiteral("vodo_read : out of memory"));
    return;
  }
  SANE_Int length = 0;
  const SANE_Status status =
      sane_read(handle, reinterpret_cast<SANE_Byte*>(buffer), maxLength, &length);
  length = std::clamp(length, 0, maxLength);
  logMessage(LOG_DEBUG, "status:%d size:%d", int(status), int(length));
  vodo_sendFrame(socket, readReply.finish(int(status), length), 4, func::READ);
}

void SaneExec::onCancel(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  sane_cancel(handle);
  logMessage(LOG_DEBUG, "sane cancel");
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::CANCEL)}});
}

void SaneExec::onSetIoMode(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  const int nonBlocking = message.value(key::NON_BLOCKING).toInt();
  const SANE_Status status = sane_set_io_mode(handle, nonBlocking);
  vodo_sendData(socket,
                {{key::FUNC_NAME, QString(func::SET_IO_MODE)}, {key::SANE_STATUS, int(status)}});
}

void SaneExec::onGetSelectFd(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  SANE_Int fd = -1;
  const SANE_Status status = sane_get_select_fd(handle, &fd);
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::GET_SELECT_FD)},
                         {key::SANE_STATUS, int(status)},
                         {key::SELECT_FD, int(fd)}});
}
