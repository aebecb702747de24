// Backend exit: every executor is told to stop and everything held for them is released.
#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/backend/entry_points.h"
#include "scanner-bridge/common/sane_logger.h"

extern "C" __attribute__((visibility("default"))) void sane_vodo_exit(void) {
  EntryLock lock;
  logMessage(vodo::LOG_INFO, "Starting SANE exit");
  for (auto& [name, app] : g_apps) {
    if (app.socket) {
      app.socket->abandonAhead();
      app.socket->send({{vodo::key::FUNC_NAME, QString(vodo::func::EXIT)}});
    }
    app.devices.clear();
    app.socket.reset();
  }
  for (auto& [name, server] : g_server) server->remove();
  g_server.clear();
  releaseDeviceList();
  g_apps.clear();
}
