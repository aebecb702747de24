#include "scanner-bridge/backend/backend_state.h"

#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "scanner-bridge/common/check_state.h"
#include "scanner-bridge/common/sane_logger.h"

VodoConf g_conf;
QStringList g_backends;
std::map<QString, std::unique_ptr<ExecutorServer>> g_server;
std::map<QString, VelmApp> g_apps;
std::mutex g_lock;

namespace {
std::set<DeviceHandle*>& liveHandles() {
  static std::set<DeviceHandle*> handles;
  return handles;
}

// Lock-free, so that a signal handler may post: the handles of cancels not yet carried out.
constexpr int kCancelSlots = 16;
std::atomic<SANE_Handle> g_cancels[kCancelSlots];
std::atomic<int> g_wakeFd{-1};
// The thread holding g_lock, 0 when none: a cancel on that thread must not even try the lock.
// pthread_self only reads the thread's own pointer, so a signal handler may call it.
std::atomic<pthread_t> g_lockOwner{0};

SANE_Handle takeAnyCancel() {
  for (auto& slot : g_cancels) {
    if (SANE_Handle handle = slot.exchange(nullptr)) return handle;
  }
  return nullptr;
}

bool anyCancelPosted() {
  for (const auto& slot : g_cancels) {
    if (slot.load()) return true;
  }
  return false;
}

void drainWake() {
  quint64 count = 0;
  const int fd = g_wakeFd.load();
  while (fd >= 0 && read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Carries out every posted cancel of a handle that is still open.
void runPostedCancels() {
  drainWake();
  while (SANE_Handle handle = takeAnyCancel()) {
    if (DeviceHandle* record = converHandle(handle)) {
      logMessage(vodo::LOG_INFO, "Starting SANE cancel");
      vodo::cancelOnExecutor(record);
    }
  }
}
}  // namespace

EntryLock::EntryLock() : lock_(g_lock) { g_lockOwner = pthread_self(); }

EntryLock::EntryLock(std::try_to_lock_t) {
  if (g_lockOwner.load() == pthread_self()) return;
  lock_ = std::unique_lock<std::mutex>(g_lock, std::try_to_lock);
  if (lock_.owns_lock()) g_lockOwner = pthread_self();
}

EntryLock::~EntryLock() {
  while (lock_.owns_lock()) {
    runPostedCancels();
    g_lockOwner = 0;
    lock_.unlock();
    // A cancel posted after the last look found the lock still taken: nobody else may take it.
    if (!anyCancelPosted() || !lock_.try_lock()) return;
    g_lockOwner = pthread_self();
  }
}

DeviceHandle* converHandle(SANE_Handle handle) {
  auto* record = static_cast<DeviceHandle*>(handle);
  return liveHandles().count(record) ? record : nullptr;
}

void registerHandle(DeviceHandle* record) { liveHandles().insert(record); }

void forgetHandle(DeviceHandle* record) { liveHandles().erase(record); }

namespace vodo {

void makeCancelWake() {
  if (g_wakeFd.load() < 0) g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void postCancel(SANE_Handle handle) {
  bool posted = false;
  for (auto& slot : g_cancels) {
    if (slot.load() == handle) {
      posted = true;
      break;
    }
  }
  for (auto& slot : g_cancels) {
    if (posted) break;
    SANE_Handle empty = nullptr;
    posted = slot.compare_exchange_strong(empty, handle);
  }
  const quint64 one = 1;
  const int fd = g_wakeFd.load();
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Full or gone: the posted cancel is still carried out when the call ends.
  }
}

bool takeCancel(SANE_Handle handle) {
  for (auto& slot : g_cancels) {
    SANE_Handle expected = handle;
    if (slot.compare_exchange_strong(expected, nullptr)) return true;
  }
  return false;
}

ExecutorLink::Interrupt cancelInterrupt(SANE_Handle handle) {
  return {g_wakeFd.load(), [handle] { return takeCancel(handle); }};
}

VelmApp* liveApp(const QString& appName) {
  auto it = g_apps.find(appName);
  if (it == g_apps.end() || !it->second.socket || !it->second.socket->connected()) return nullptr;
  return &it->second;
}

int exchange(VelmApp* app, const Message& request, const char* name, Message* reply,
             const char* timeoutPrefix) {
  if (!app || !app->socket->send(request)) return SANE_STATUS_IO_ERROR;
  if (app->socket->receive(g_conf.scanResponseTimeout, reply) != ExecutorLink::Wait::Reply) {
    logMessage(LOG_ERROR, "%s%s", timeoutPrefix, name);
    return SANE_STATUS_IO_ERROR;
  }
  return checkState(*reply, QString::fromLatin1(name));
}

}  // namespace vodo
