#include "scanner-bridge/backend/backend_state.h"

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
}  // namespace

DeviceHandle* converHandle(SANE_Handle handle) {
  auto* record = static_cast<DeviceHandle*>(handle);
  return liveHandles().count(record) ? record : nullptr;
}

void registerHandle(DeviceHandle* record) { liveHandles().insert(record); }

void forgetHandle(DeviceHandle* record) { liveHandles().erase(record); }

namespace vodo {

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
