// The device list, open and close.
#include <unistd.h>

#include <QSet>
#include <map>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/backend/entry_points.h"
#include "scanner-bridge/common/check_state.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

// Ends with a null entry at all times, so data() is a valid, empty list even before the first
// listing. The pointers are borrowed from the DeviceRecords in g_apps and last no longer than
// those.
std::vector<const SANE_Device*> g_deviceList{nullptr};

QByteArray local(const QString& s) { return s.toLocal8Bit(); }

// The executor name without "vodo-app-": the part of an exposed name before its first ':'.
QString shortName(const QString& appName) { return appName.mid(9); }

// Needs at least four fields. The SANE_Device points into the record's own byte arrays, so these
// must not be changed once device is filled.
std::unique_ptr<DeviceRecord> makeRecord(const QString& exposed, const QStringList& fields) {
  auto r = std::make_unique<DeviceRecord>();
  r->name = local(exposed);
  r->vendor = local(fields[1]);
  r->model = local(fields[2]);
  r->type = local(fields[3]);
  r->device = {r->name.constData(), r->vendor.constData(), r->model.constData(),
               r->type.constData()};
  return r;
}

}  // namespace

void releaseDeviceList() { g_deviceList.assign(1, nullptr); }

// Splits at the first colon only: "lab:net:1" looks for device "net:1" and prefers executor
// "vodo-app-lab". Without a colon the whole text is the device name. The caller owns the new
// record, which is not yet registered as a handle.
static DeviceHandle* findDevice(const QString& exposedName) {
  const int colon = exposedName.indexOf(QLatin1Char(':'));
  const QString real = colon < 0 ? exposedName : exposedName.mid(colon + 1);
  const QString wanted = colon < 0 ? QString() : exposedName.left(colon);
  const QString* found = nullptr;
  for (const auto& [name, app] : g_apps) {
    if (!app.devices.count(real)) continue;
    // The executor the name was exposed for comes first; else the first in name order.
    if (colon >= 0 && shortName(name) == wanted) {
      found = &name;
      break;
    }
    // Remembers the first executor that has the device, but goes on, since the one named in the
    // prefix may come later.
    if (!found) found = &name;
  }
  if (!found) return nullptr;
  auto* record = new DeviceHandle;
  record->appName = *found;
  record->deviceName = real;
  return record;
}

namespace {

void collectDevices(SANE_Bool local_only) {
  if (g_apps.empty()) {
    releaseDeviceList();
    return;
  }
  logMessage(LOG_INFO, "Starting SANE get_device");
  const Message request{{key::FUNC_NAME, QString(func::GET_DEVICES)},
                        {key::LOCAL_ONLY, int(local_only)}};
  // The request goes to all executors before the first wait, so they search at the same time:
  // three that need 2 s each take about 2 s together, not 6.
  for (auto& [name, app] : g_apps) {
    if (app.socket) app.socket->send(request);
  }
  QSet<QString> seen;  // whole entries already recorded in this call
  int accepted = 0;
  for (auto& [name, app] : g_apps) {
    logMessage(LOG_DEBUG, "waitForReadyRead");
    Message reply;
    if (!app.socket ||
        app.socket->receive(g_conf.scanResponseTimeout, &reply) != ExecutorLink::Wait::Reply) {
      logMessage(LOG_ERROR, "Timeout waiting for response : %s", func::GET_DEVICES);
      continue;
    }
    if (checkState(reply, func::GET_DEVICES) != SANE_STATUS_GOOD) continue;
    const QStringList entries = reply.value(key::DEVICE_LIST).toStringList();
    logMessage(LOG_INFO, "%s has device %d", local(name).constData(), int(entries.size()));
    for (const QString& entry : entries) {
      const QStringList fields = entry.split(kFieldSeparator);
      // makeRecord reads fields 0 to 3: name, vendor, model and type.
      if (fields.size() < 4) continue;
      if (g_conf.filterRepeatDevice && seen.contains(entry)) {
        logMessage(LOG_INFO, "filter repeat: %s %s", local(name).constData(),
                   local(entry).constData());
        continue;
      }
      logMessage(LOG_INFO, "%s", local(entry).constData());
      const QString real = fields[0];
      // The text before the first colon names the SANE backend: "abc:usb:1" gives "abc". A device
      // whose backend is in g_backends counts as local and is left out.
      const QString backend = real.section(QLatin1Char(':'), 0, 0);
      if (g_backends.contains(backend)) {
        logMessage(LOG_INFO, "filter local: %s %s", local(name).constData(),
                   local(entry).constData());
        continue;
      }
      seen.insert(entry);
      // Replacing a record frees the earlier one, to which g_deviceList may still point. Nothing
      // here reads that list before it is rebuilt below.
      app.devices[real] = makeRecord(shortName(name) + ":" + real, fields);
      ++accepted;
    }
  }
  releaseDeviceList();
  if (accepted == 0) {
    logMessage(LOG_INFO, "no effective device");
  } else {
    // Takes off the terminator left by releaseDeviceList, so that the devices come first and a new
    // null closes the list.
    g_deviceList.pop_back();
    for (const auto& [name, app] : g_apps) {
      for (const auto& [real, record] : app.devices) g_deviceList.push_back(&record->device);
    }
    g_deviceList.push_back(nullptr);
  }
}

}  // namespace

// Reports success even when no executor answers; the list is then empty. The array stays the
// backend's and is rewritten by the next listing.
extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_get_devices(
    const SANE_Device*** device_list, SANE_Bool local_only) {
  EntryLock lock;
  collectDevices(local_only);
  *device_list = g_deviceList.data();
  return SANE_STATUS_GOOD;
}

extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_open(
    SANE_String_Const devicename, SANE_Handle* handle) {
  EntryLock lock;
  const QString name = QString::fromUtf8(devicename ? devicename : "");
  std::unique_ptr<DeviceHandle> record(findDevice(name));
  if (!record && !g_apps.empty()) {
    // A front end may open a device by name without listing first (scanimage -d does).
    collectDevices(SANE_FALSE);
    record.reset(findDevice(name));
  }
  // A missing handle pointer is refused before the request goes out, else the executor would hold
  // an open device that nobody could close.
  if (!record || !handle) return SANE_STATUS_INVAL;
  logMessage(LOG_INFO, "Starting SANE open : %s (%s)", devicename,
             local(record->deviceName).constData());
  VelmApp* app = liveApp(record->appName);
  if (!app) return SANE_STATUS_IO_ERROR;
  Message reply;
  const int status = exchange(app,
                              {{key::FUNC_NAME, QString(func::OPEN)},
                               {key::DEVICE_NAME, record->deviceName},
                               {key::READ_SLOTS, kReadSlotCount},
                               {key::READ_SLOT_BYTES, kReadSlotBytes}},
                              func::OPEN, &reply);
  // The slots' memory came with the reply when the executor took the offer.
  const int slotsFd = app->socket->takePassedFd();
  // The descriptor was taken before this check so that one passed along with a failed reply is
  // closed here and does not leak.
  if (status != SANE_STATUS_GOOD) {
    if (slotsFd >= 0) close(slotsFd);
    return static_cast<SANE_Status>(status);
  }
  // Both numbers must match the offer, because reads find their slot by request number modulo the
  // count. A reply without them reads as 0.
  if (reply.value(key::READ_SLOTS).toInt() == kReadSlotCount &&
      reply.value(key::READ_SLOT_BYTES).toInt() == kReadSlotBytes) {
    if (!record->readSlots.map(slotsFd, kReadSlotCount, kReadSlotBytes)) {
      logMessage(LOG_WARN, "read slots refused, reads go through the socket");
    }
  } else if (slotsFd >= 0) {
    close(slotsFd);
  }
  record->remoteHandle = reply.value(key::DEVICE_HANDLE).toULongLong();
  // Logs just the low 32 bits, as a signed number: 0xffffffff shows as -1. The full 64 bits are
  // kept in remoteHandle.
  logMessage(LOG_DEBUG, "device handle : %d", static_cast<int>(record->remoteHandle & 0xffffffffu));
  const QStringList entries = reply.value(key::OPTION_LIST).toStringList();
  // The position in the list is the option number, so a malformed entry leaves its number out and
  // does not shift the later ones. Descriptors are not fetched here but on first use.
  for (int i = 0; i < entries.size(); ++i) {
    const QStringList fields = entries[i].split(kFieldSeparator);
    if (fields.size() < 3) {
      logMessage(LOG_WARN, "device option error : %d", i);
      continue;
    }
    DeviceOption& option = record->options[i];
    option.type = fields[0].toInt();
    option.size = fields[1].toInt();
    option.name = fields[2];
  }
  // converHandle accepts registered records only. From the release on, the handle is the sole
  // owner, until sane_vodo_close deletes the record.
  registerHandle(record.get());
  *handle = record.release();
  return SANE_STATUS_GOOD;
}

// An unknown handle is ignored. The executor's answer is not awaited, and the record goes even
// when the connection is dead. Descriptors given out for this handle end with it.
extern "C" __attribute__((visibility("default"))) void sane_vodo_close(SANE_Handle handle) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record) return;
  logMessage(LOG_INFO, "Starting SANE close");
  if (VelmApp* app = liveApp(record->appName)) {
    app->socket->dropAhead(record->remoteHandle);
    app->socket->send({{key::FUNC_NAME, QString(func::CLOSE)},
                       {key::DEVICE_HANDLE, qulonglong(record->remoteHandle)}});
  }
  // Forgotten before it is deleted, so that no lookup can return a freed record.
  forgetHandle(record);
  delete record;
}
