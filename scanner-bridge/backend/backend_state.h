// The backend's process-wide state: settings, executors, open devices and their options.
#pragma once

#include <sane/sane.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "scanner-bridge/backend/executor_link.h"
#include "scanner-bridge/backend/vodo_conf.h"
#include "scanner-bridge/common/bridge_frame.h"
#include "scanner-bridge/common/read_slots.h"

// A device as the front end sees it; the record owns its four texts.
struct DeviceRecord {
  SANE_Device device{};
  QByteArray name, vendor, model, type;
};

struct VelmApp {
  std::unique_ptr<ExecutorLink> socket;
  std::map<QString, std::unique_ptr<DeviceRecord>> devices;  // by real device name
};

// A descriptor rebuilt from a reply, with everything it points to.
struct OwnedDescriptor {
  SANE_Option_Descriptor descriptor{};
  QByteArray name, title, desc;
  std::unique_ptr<SANE_Range> range;
  std::vector<SANE_Word> words;
  std::vector<QByteArray> strings;
  std::vector<SANE_String_Const> stringPointers;
};

struct DeviceOption {
  int type = 0;
  int size = 0;
  QString name;
  // The descriptor given to the front end keeps its address for the life of the handle.
  std::unique_ptr<OwnedDescriptor> owned;
  SANE_Option_Descriptor* descriptor = nullptr;
  bool stale = false;  // the executor asked to reload options since it was fetched
};

struct DeviceHandle {
  quint32 magic = 0x43158762;
  QString appName;
  QString deviceName;
  quint64 remoteHandle = 0;
  qint32 optionCount = 0;
  std::map<qint32, DeviceOption> options;
  // Contents replaced by a reload, kept until close: the front end may still point into them.
  std::vector<std::unique_ptr<OwnedDescriptor>> retired;
  // Shared with the executor when its open accepted them: blocking reads are served in slot
  // (n mod count) for the n-th request, so readData may point into one until the next reply.
  vodo::ReadSlots readSlots;
  quint64 slotsAsked = 0;
  quint64 slotsTaken = 0;
  // Image bytes of the last read reply not yet handed to the front end: [readOffset, readEnd).
  QByteArray readData;
  int readOffset = 0;
  int readEnd = 0;
  bool nonBlocking = false;  // reads go in lock-step, never ahead
  // The frame being read: its size once the parameters after its start gave one (-1 unknown),
  // and the image bytes the front end's reads have taken of it.
  bool started = false;
  qint64 frameBytes = -1;
  qint64 frameRead = 0;
};

extern VodoConf g_conf;
extern QStringList g_backends;
// One listening socket per executor of the last initialisation, by executor name: a connection
// is then always its own executor's. They stop listening once connected or at the start
// deadline; their files are removed at exit.
extern std::map<QString, std::unique_ptr<ExecutorServer>> g_server;
extern std::map<QString, VelmApp> g_apps;
// Front ends may call from any thread; one call runs at a time.
extern std::mutex g_lock;

// Holds g_lock for one entry point. A cancel never waits for it (a front end may cancel from a
// signal handler that interrupted the very call holding it, or from another thread): it posts
// itself instead, and the holder carries every posted cancel out before it lets go.
class EntryLock {
 public:
  EntryLock();
  // Takes the lock only when it is free and not held by this thread.
  explicit EntryLock(std::try_to_lock_t);
  ~EntryLock();
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;
  bool owns() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The open record a handle stands for, or null for anything that is not an open record.
DeviceHandle* converHandle(SANE_Handle handle);
void registerHandle(DeviceHandle* record);
void forgetHandle(DeviceHandle* record);

// Empties the device list handed to the front end (under the backend's lock).
void releaseDeviceList();

namespace vodo {
// Posted cancels; posting is async-signal-safe. The wake descriptor turns readable on each post
// (made once, by the first initialisation, and kept for the life of the process).
void makeCancelWake();
void postCancel(SANE_Handle handle);
bool takeCancel(SANE_Handle handle);
// Under the lock: a read waiting for its reply ends when a cancel for its handle is posted.
ExecutorLink::Interrupt cancelInterrupt(SANE_Handle handle);
// Under the lock: what was read ahead is dropped and the executor is told to cancel.
void cancelOnExecutor(DeviceHandle* record);

// The executor of a record with a live connection, or null.
VelmApp* liveApp(const QString& appName);
// Sends a request and takes its reply: IO_ERROR without connection, on a failed send or without
// a reply in time (logged as timeoutPrefix followed by the name); else checkState's verdict.
int exchange(VelmApp* app, const Message& request, const char* name, Message* reply,
             const char* timeoutPrefix = "Timeout waiting for response : ");
}  // namespace vodo
