// The requests of a running scan: each is one SANE call on a handle this executor issued, but
// for a blocking read, whose reply also takes what further reads find ready.
#include <stdlib.h>
#include <time.h>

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

namespace {

quint64 handleKey(SANE_Handle handle) {
  return static_cast<quint64>(reinterpret_cast<quintptr>(handle));
}

// A reply is filled from further reads while each of them finds the device's data at hand:
// one that had to wait this long ends it, so that a slow device's bytes are not held back.
constexpr qint64 kFillWaitNs = 1000000;
// A reply through the socket is filled no further than this, so that it stays within the
// caches on its way; a slot is filled whole.
constexpr int kFillBytes = 256 * 1024;
// What one read of a fill asks for, as a front end of the library would: a backend that feeds
// its reads from a pipe (the test backend does) then shares it with its producer instead of
// holding it for every byte at once.
constexpr int kFillStep = 32 * 1024;

qint64 monotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void SaneExec::resetReads(SANE_Handle handle) { endedReads.remove(handleKey(handle)); }

void SaneExec::onStart(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  resetReads(handle);
  const SANE_Status status = sane_start(handle);
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::START)}, {key::SANE_STATUS, int(status)}});
  logMessage(LOG_DEBUG, "startDevice finish status:%d", int(status));
}

void SaneExec::onRead(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  // SANE lets any read return fewer bytes than asked, so the bound only sizes one chunk.
  int maxLength = std::clamp(message.value(key::READ_MAX_LENGTH).toInt(), 0, kMaxReadLength);
  // The image is read straight into the slot the request names, or else into the reply's frame.
  char* buffer = nullptr;
  int slot = -1;
  if (message.contains(key::READ_SLOT)) {
    const auto memory = readSlots.find(handleKey(handle));
    slot = message.value(key::READ_SLOT).toInt();
    if (memory == readSlots.end() || slot < 0 || slot >= memory->second->count()) {
      vodo_sendError(socket, QStringLiteral("vodo_read : no read slot %1").arg(slot));
      return;
    }
    maxLength = std::min(maxLength, memory->second->bytes());
    buffer = memory->second->slot(slot);
  } else {
    try {
      buffer = readReply.prepare(maxLength);
    } catch (const std::bad_alloc&) {
      vodo_sendError(socket, QStringLiteral("vodo_read : out of memory"));
      return;
    }
  }
  SANE_Status status = SANE_STATUS_GOOD;
  SANE_Int length = 0;
  const auto ended = endedReads.find(handleKey(handle));
  if (ended != endedReads.end()) {
    status = static_cast<SANE_Status>(ended.value());
    endedReads.erase(ended);
  } else {
    // In blocking mode the reply takes what further reads find ready, up to the bound; a status
    // other than GOOD after some bytes waits for the next request.
    const bool fill = !nonBlockingHandles.contains(handleKey(handle));
    for (;;) {
      SANE_Int n = 0;
      const qint64 began = monotonicNs();
      const SANE_Status s =
          sane_read(handle, reinterpret_cast<SANE_Byte*>(buffer + length),
                    fill ? std::min(maxLength - length, kFillStep) : maxLength - length, &n);
      if (s != SANE_STATUS_GOOD) {
        if (length > 0) {
          endedReads.insert(handleKey(handle), int(s));
        } else {
          status = s;
          length = std::clamp(n, 0, maxLength);
        }
        break;
      }
      n = std::clamp(n, 0, maxLength - length);
      length += n;
      if (!fill || n == 0 || length >= (slot >= 0 ? maxLength : std::min(maxLength, kFillBytes)) ||
          monotonicNs() - began > kFillWaitNs) {
        break;
      }
    }
  }
  logMessage(LOG_DEBUG, "status:%d size:%d", int(status), int(length));
  if (slot >= 0) {
    vodo_sendData(socket, {{key::FUNC_NAME, QString(func::READ)},
                           {key::SANE_STATUS, int(status)},
                           {key::READ_LENGTH, int(length)},
                           {key::READ_SLOT, slot}});
  } else {
    vodo_sendFrame(socket, readReply.finish(int(status), length), 4, func::READ);
  }
}

void SaneExec::onCancel(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  resetReads(handle);
  sane_cancel(handle);
  logMessage(LOG_DEBUG, "sane cancel");
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::CANCEL)}});
}

void SaneExec::onSetIoMode(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  const int nonBlocking = message.value(key::NON_BLOCKING).toInt();
  const SANE_Status status = sane_set_io_mode(handle, nonBlocking);
  if (status == SANE_STATUS_GOOD && nonBlocking) nonBlockingHandles.insert(handleKey(handle));
  if (status == SANE_STATUS_GOOD && !nonBlocking) nonBlockingHandles.remove(handleKey(handle));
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
