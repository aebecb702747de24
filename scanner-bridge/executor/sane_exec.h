// The executor's one object: starts up, connects to the backend and answers its requests.
#pragma once

#include <sane/sane.h>

#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <map>
#include <memory>

#include "scanner-bridge/common/bridge_frame.h"
#include "scanner-bridge/common/read_slots.h"

class SaneExec : public QObject {
  Q_OBJECT

 public:
  explicit SaneExec(const QStringList& arguments);
  ~SaneExec() override;

 private slots:
  void readyRead();

 private:
  void useTmpConfig(const QString& appName);
  // The handle of a request when this executor issued it.
  bool takeHandle(const vodo::Message& message, SANE_Handle* handle);
  void dispatch(const vodo::Message& message);

  void onGetDevices(vodo::Message message);
  void onOpen(vodo::Message message);
  void onClose(vodo::Message message);
  void onGetOptionDescriptor(vodo::Message message);
  void onControlOption(vodo::Message message);
  void onExit(vodo::Message message);
  void onGetParameters(vodo::Message message);
  void onStart(vodo::Message message);
  void onRead(vodo::Message message);
  void onCancel(vodo::Message message);
  void onSetIoMode(vodo::Message message);
  void onGetSelectFd(vodo::Message message);

  // Forgets what a handle's reads carried over (a start, a cancel, a close).
  void resetReads(SANE_Handle handle);

  QLocalSocket* socket = nullptr;
  QSet<quint64> openHandles;
  vodo::ReadReplyFrame readReply;  // kept from one read to the next
  QSet<quint64> nonBlockingHandles;
  // The status that ended a handle's image while a reply was being filled with its last bytes:
  // the handle's next read answers with it.
  QHash<quint64, int> endedReads;
  // The read slots of handles whose open offered them.
  std::map<quint64, std::unique_ptr<vodo::ReadSlots>> readSlots;
};
