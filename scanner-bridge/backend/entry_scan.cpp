// Scan parameters and image transfer: each call is one exchange with the device's executor.
#include <string.h>

#include <algorithm>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/backend/entry_points.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

// One request on an open device; the reply when the executor answered GOOD.
int forward(DeviceHandle* record, const char* name, Message extra, Message* reply) {
  extra.insert(key::FUNC_NAME, QString(name));
  extra.insert(key::DEVICE_HANDLE, qulonglong(record->remoteHandle));
  return exchange(liveApp(record->appName), extra, name, reply);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_get_parameters(
    SANE_Handle handle, SANE_Parameters* params) {
  std::lock_guard<std::mutex> lock(g_lock);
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
  return SANE_STATUS_GOOD;
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_start(SANE_Handle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_INFO, "Starting SANE start");
  Message reply;
  return static_cast<SANE_Status>(forward(record, func::START, {}, &reply));
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_read(SANE_Handle handle,
                                                                             SANE_Byte* data,
                                                                             SANE_Int max_length,
                                                                             SANE_Int* length) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (length) *length = 0;
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE read");
  Message reply;
  const int status =
      forward(record, func::READ, {{key::READ_MAX_LENGTH, int(std::max(max_length, 0))}}, &reply);
  if (status != SANE_STATUS_GOOD) return static_cast<SANE_Status>(status);
  const QByteArray bytes = reply.value(key::READ_DATA).toByteArray();
  // Never past the caller's buffer nor the payload, whatever the length claims.
  const int n = std::max(
      0, std::min({reply.value(key::READ_LENGTH).toInt(), int(max_length), int(bytes.size())}));
  if (n > 0 && !data) return SANE_STATUS_INVAL;
  if (n > 0) memcpy(data, bytes.constData(), static_cast<size_t>(n));
  if (length) *length = n;
  return SANE_STATUS_GOOD;
}

extern "C" __attribute__((visibility("default"))) void sane_vodo_cancel(SANE_Handle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  DeviceHandle* record = converHandle(handle);
  if (!record) return;
  logMessage(LOG_INFO, "Starting SANE cancel");
  Message reply;
  forward(record, func::CANCEL, {}, &reply);
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_set_io_mode(
    SANE_Handle handle, SANE_Bool non_blocking) {
  std::lock_guard<std::mutex> lock(g_lock);
  DeviceHandle* record = converHandle(handle);
  if (!record) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE set_io_mode");
  Message reply;
  return static_cast<SANE_Status>(
      forward(record, func::SET_IO_MODE, {{key::NON_BLOCKING, int(non_blocking)}}, &reply));
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_get_select_fd(
    SANE_Handle handle, SANE_Int* fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  DeviceHandle* record = converHandle(handle);
  if (!record || !fd) return SANE_STATUS_INVAL;
  logMessage(LOG_DEBUG, "Starting SANE get_select_fd");
  // The executor's descriptor number means nothing in this process.
  return SANE_STATUS_UNSUPPORTED;
}
