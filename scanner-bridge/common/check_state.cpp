#include "scanner-bridge/common/check_state.h"

#include <sane/sane.h>

#include "scanner-bridge/common/sane_logger.h"
#include "scanner-bridge/common/status_text.h"

using namespace vodo;

int checkState(Message reply, QString name) {
  const QByteArray expected = name.toLocal8Bit();
  const QString error = reply.value(key::ERROR).toString();
  if (!error.isEmpty()) {
    logMessage(LOG_ERROR, "%s error : %s", expected.constData(), error.toLocal8Bit().constData());
    return SANE_STATUS_ACCESS_DENIED;
  }
  const QString received = reply.value(key::FUNC_NAME).toString();
  if (received != name) {
    logMessage(LOG_ERROR, "%sfuncName error : %s", expected.constData(),
               received.toLocal8Bit().constData());
    return SANE_STATUS_ACCESS_DENIED;
  }
  const int status = reply.value(key::SANE_STATUS).toInt();
  if (status == SANE_STATUS_GOOD) return status;
  // Called by name from inside a backend, sane_strstatus would bind to the host library's; and a
  // peer's status may be any integer, which is no value of the enumeration.
  const char* text = statusText(status);
  if (status == SANE_STATUS_EOF || status == SANE_STATUS_NO_DOCS) {
    logMessage(LOG_INFO, "%s : %s", expected.constData(), text);
  } else {
    logMessage(LOG_ERROR, "%s  status error : %d %s", expected.constData(), status, text);
  }
  return status;
}
