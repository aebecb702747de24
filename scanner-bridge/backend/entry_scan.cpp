// Scan parameters and image transfer: each call is one exchange with the device's executor,
// but for blocking reads, which keep read requests ahead, and for a cancel that finds another
// call running, which that call carries out.
#include <string.h>

#include <algorithm>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/backend/entry_points.h"
#include "scanner-bridge/common/check_state.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

// What a blocking read asks the executor for, whatever the front end's buffer: one chunk of
// the size the executor serves at most.
constexpr int kReadChunk = kMaxReadLength;
// Read requests in flight for one handle: enough that the executor's device never waits for a
// round trip.
constexpr int kReadsAhead = 8;

Message request(DeviceHandle* record, const char* name, Message extra = {}) {
  extra.insert(key::FUNC_NAME, QString(name));
  extra.insert(key::DEVICE_HANDLE, qulonglong(record->remoteHandle));
  return extra;
}

// One request on an open device; the reply when the executor answered GOOD.
int forward(DeviceHandle* record, const char* name, Message extra, Message* reply) {
  return exchange(liveApp(record->appName), request(record, name, std::move(extra)), name, reply);
}

// Forgets the bytes and the replies read ahead for a handle (cancel, close, a new start).
void dropReadAhead(DeviceHandle* record) {
  record->readData = QByteArray();
  record->readOffset = record->readEnd = 0;
  record->started = false;
  record->frameBytes = -1;
  record->frameRead = 0;
  if (VelmApp* app = liveApp(record->appName)) app->socket->dropAhead(record->remoteHandle);
  record->slotsTaken = record->slotsAsked;
}

// What one blocking read asks for: a whole slot when reads are served in slots.
int readChunk(const DeviceHandle* record) {
  return record->readSlots.mapped() ? record->readSlots.bytes() : kReadChunk;
}

// With slots, one of them holds the bytes being handed to the front end.
int readsAhead(const DeviceHandle* record) {
  return record->readSlots.mapped() ? record->readSlots.count() - 1 : kReadsAhead;
}

bool sendRead(DeviceHandle* record, VelmApp* app) {
  Message extra{{key::READ_MAX_LENGTH, readChunk(record)}};
  const bool inSlot = record->readSlots.mapped();
  if (inSlot) {
    extra.insert(key::READ_SLOT, int(record->slotsAsked % quint64(record->readSlots.count())));
  }
  if (!app->socket->sendAhead(record->remoteHandle, request(record, func::READ, extra))) {
    return false;
  }
  if (inSlot) ++record->slotsAsked;
  return true;
}

// Sends read requests ahead: while the chunks asked for fit in what is left of a frame of known
// size, and then one more that finds its end; for a frame of unknown size one at a time. So no
// request ever asks past the end of an image the device measured.
void readAhead(DeviceHandle* record, VelmApp* app) {
  const int chunk = readChunk(record);
  for (int inFlight = app->socket->aheadOf(record->remoteHandle); inFlight < readsAhead(record);
       ++inFlight) {
    const bool more = record->frameBytes >= 0
                          ? record->frameRead + qint64(inFlight) * chunk <= record->frameBytes
                          : inFlight == 0;
    if (!more || !sendRead(record, app)) return;
  }
}

// The image bytes of a reply taken from those read ahead: in its slot, or in the reply.
int takeAheadReply(DeviceHandle* record, const Message& reply, QByteArray* bytes) {
  int slot = -1;
  if (record->readSlots.mapped()) {
    slot = int(record->slotsTaken++ % quint64(record->readSlots.count()));
  }
  const int status = checkState(reply, QString::fromLatin1(func::READ));
  if (status != SANE_STATUS_GOOD) return status;
  if (slot < 0) {
    *bytes = reply.value(key::READ_DATA).toByteArray();
    return status;
  }
  bool named = false;
  if (reply.value(key::READ_SLOT).toInt(&named) != slot || !named) {
    logMessage(LOG_ERROR, "%s : reply for another slot than %d", func::READ, slot);
    return SANE_STATUS_IO_ERROR;
  }
  *bytes = QByteArray::fromRawData(record->readSlots.slot(slot), record->readSlots.bytes());
  return status;
}

// Hands the front end what is left of the last reply, at most max_length bytes.
SANE_Status deliver(DeviceHandle* record, SANE_Byte* data, SANE_Int max_length, SANE_Int* length) {
  const int n = std::min(std::max(max_length, 0), record->readEnd - record->readOffset);
  if (n > 0 && !data) return SANE_STATUS_INVAL;
  if (n > 0) memcpy(data, record->readData.constData() + record->readOffset, size_t(n));
  record->readOffset += n;
  if (record->readOffset == record->readEnd) {
    record->readData = QByteArray();
    record->readOffset = record->readEnd = 0;
  }
  if (length) *length = n;
  return SANE_STATUS_GOOD;
}

// A blocking read whose handle was cancelled while it waited: the executor's device is
// cancelled, and the read ends as the device's own next read then ends.
SANE_Status readAfterCancel(DeviceHandle* record, SANE_Byte* data, SANE_Int max_length,
                            SANE_Int* length) {
  logMessage(LOG_INFO, "Starting SANE cancel");
  cancelOnExecutor(record);
  const int asked = std::clamp(max_length, 0, kReadChunk);
  Message reply;
  const int status = forward(record, func::READ, {{key::READ_MAX_LENGTH, asked}}, &reply);
  if (status != SANE_STATUS_GOOD) return static_cast<SANE_Status>(status);
  record->readData = reply.value(key::READ_DATA).toByteArray();
  record->readOffset = 0;
  record->readEnd = std::max(
      0, std::min({reply.value(key::READ_LENGTH).toInt(), int(record->readData.size()), asked}));
  return deliver(record, data, max_length, length);
}

}  // namespace

namespace vodo {
void cancelOnExecutor(DeviceHandle* record) {
  dropReadAhead(record);
  Message reply;
  forward(record, func::CANCEL, {}, &reply);
}
}  // namespace vodo

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_get_parameters(
    SANE_Handle handle, SANE_Parameters* params) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record || !params) return SANE_STATUS_INVAL;
  logMessage(LOG_INFO, "Starting SANE get_parameters");
  Message reply;
  const int status = forward(record, func::GET_PARAMETERS, {}, &reply);
  if (status != SANE_STATUS_GOOD) return static_cast<SANE_Status>(status);
  params->format = static_cast<SANE_Frame>(reply.value(key::PARAM_FORMAT).toInt());
  params->last_frame = reply.value(key::PARAM_LAST_FRAME).toInt();
  params->bytes_per_line = reply.value(key::PARAM_BYTES_PER_LINE).toInt();
  params->pixels_per_line = reply.value(key::PARAM_PIXELS_PER_LINE).toInt();
  params->lines = reply.value(key::PARAM_LINES).toInt();
  params->depth = reply.value(key::PARAM_DEPTH).toInt();
  // After a start the parameters are the frame's own: its size bounds the reads sent ahead.
  if (record->started) {
    const qint64 size = qint64(params->bytes_per_line) * params->lines;
    record->frameBytes = params->lines > 0 && params->bytes_per_line > 0 ? size : -1;
  }
  return SANE_STATUS_GOOD;
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_start(SANE_Handle handle) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_INFO, "Starting SANE start");
  dropReadAhead(record);
  Message reply;
  const int status = forward(record, func::START, {}, &reply);
  record->started = status == SANE_STATUS_GOOD;
  return static_cast<SANE_Status>(status);
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_read(SANE_Handle handle,
                                                                             SANE_Byte* data,
                                                                             SANE_Int max_length,
                                                                             SANE_Int* length) {
  EntryLock lock;
  if (length) *length = 0;
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE read");
  if (record->readOffset < record->readEnd) return deliver(record, data, max_length, length);
  VelmApp* app = liveApp(record->appName);
  if (!app) return SANE_STATUS_IO_ERROR;
  // Blocking reads take the reply of the oldest request sent ahead, sent now when there is none;
  // a cancel posted meanwhile ends the wait. A non-blocking read is one exchange of the front
  // end's size.
  int asked = readChunk(record);
  Message reply;
  QByteArray bytes;
  int status = SANE_STATUS_IO_ERROR;
  const ExecutorLink::Interrupt interrupt = cancelInterrupt(handle);
  ExecutorLink::Ahead ahead =
      app->socket->takeAhead(record->remoteHandle, g_conf.scanResponseTimeout, &reply, &interrupt);
  if (ahead == ExecutorLink::Ahead::None && !record->nonBlocking) {
    readAhead(record, app);
    // Past the size that the parameters gave, only the device knows where the frame ends.
    if (app->socket->aheadOf(record->remoteHandle) == 0 && !sendRead(record, app)) {
      return SANE_STATUS_IO_ERROR;
    }
    ahead = app->socket->takeAhead(record->remoteHandle, g_conf.scanResponseTimeout, &reply,
                                   &interrupt);
  }
  switch (ahead) {
    case ExecutorLink::Ahead::Reply:
      status = takeAheadReply(record, reply, &bytes);
      break;
    case ExecutorLink::Ahead::Lost:
      status = SANE_STATUS_IO_ERROR;
      break;
    case ExecutorLink::Ahead::Interrupted:
      return readAfterCancel(record, data, max_length, length);
    case ExecutorLink::Ahead::None:
      asked = std::max(max_length, 0);
      status = forward(record, func::READ, {{key::READ_MAX_LENGTH, asked}}, &reply);
      bytes = reply.value(key::READ_DATA).toByteArray();
      break;
  }
  if (status != SANE_STATUS_GOOD) return static_cast<SANE_Status>(status);
  // Never past the payload nor what was asked for, whatever the length claims.
  const int n =
      std::max(0, std::min({reply.value(key::READ_LENGTH).toInt(), int(bytes.size()), asked}));
  // The executor reads on while the front end takes these bytes; never after the end of the
  // image or an error, and never in non-blocking mode.
  record->frameRead += n;
  if (n > 0 && !record->nonBlocking) readAhead(record, app);
  record->readData = bytes;
  record->readOffset = 0;
  record->readEnd = n;
  return deliver(record, data, max_length, length);
}

extern "C" __attribute__((visibility("default"))) void sane_vodo_cancel(SANE_Handle handle) {
  EntryLock lock(std::try_to_lock);
  if (!lock.owns()) {
    // Another call runs, maybe the one this signal handler interrupted: it carries the cancel
    // out, or this thread does when that call has let go in between.
    postCancel(handle);
    EntryLock retry(std::try_to_lock);
    return;
  }
  DeviceHandle* record = converHandle(handle);
  if (!record) return;
  logMessage(LOG_INFO, "Starting SANE cancel");
  cancelOnExecutor(record);
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_set_io_mode(
    SANE_Handle handle, SANE_Bool non_blocking) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE set_io_mode");
  Message reply;
  const int status =
      forward(record, func::SET_IO_MODE, {{key::NON_BLOCKING, int(non_blocking)}}, &reply);
  if (status == SANE_STATUS_GOOD) record->nonBlocking = non_blocking;
  return static_cast<SANE_Status>(status);
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_get_select_fd(
    SANE_Handle handle, SANE_Int* fd) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record || !fd) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE get_select_fd");
  // The executor's descriptor number means nothing in this process.
  return SANE_STATUS_UNSUPPORTED;
}
