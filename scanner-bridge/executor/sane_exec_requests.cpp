// Taking requests off the connection, the handle rule, and the device and option requests.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "scanner-bridge/common/bridge_io.h"
#include "scanner-bridge/common/sane_logger.h"
#include "scanner-bridge/executor/sane_exec.h"

using namespace vodo;

namespace {

QString handleError(const char* request, quint64 handle) {
  return QStringLiteral("%1 : handle %2 was not issued by this executor")
      .arg(QLatin1String(request))
      .arg(handle);
}

QString entry(const QStringList& fields) { return fields.join(kFieldSeparator); }

}  // namespace

// Runs on the socket's signal, and once through a queued call when bytes came in before the signal
// was connected. Each whole frame goes through dispatch to its handler, which sends its own reply.
// The loop tests the state each time round because onExit closes the socket from inside dispatch.
void SaneExec::readyRead() {
  // Serve every whole frame that is buffered: after a close, which has no reply, the next
  // request can arrive in the same delivery and would get no signal of its own.
  while (socket && socket->state() == QLocalSocket::ConnectedState) {
    Message message;
    if (readFrame(socket, &message) != FrameRead::Complete) return;
    // An allocation failure in a handler becomes an error reply that names the request, instead of
    // an exception leaving the slot and ending the process.
    try {
      dispatch(message);
    } catch (const std::bad_alloc&) {
      vodo_sendError(
          socket,
          QStringLiteral("%1 : out of memory").arg(message.value(key::FUNC_NAME).toString()));
    }
  }
}

void SaneExec::dispatch(const Message& message) {
  using Handler = void (SaneExec::*)(Message);
  static const struct {
    const char* name;
    Handler handler;
  } handlers[] = {
      {func::GET_DEVICES, &SaneExec::onGetDevices},
      {func::OPEN, &SaneExec::onOpen},
      {func::GET_PARAMETERS, &SaneExec::onGetParameters},
      {func::CONTROL_OPTION, &SaneExec::onControlOption},
      {func::START, &SaneExec::onStart},
      {func::READ, &SaneExec::onRead},
      {func::GET_OPTION_DESCRIPTOR, &SaneExec::onGetOptionDescriptor},
      {func::CLOSE, &SaneExec::onClose},
      {func::EXIT, &SaneExec::onExit},
      {func::CANCEL, &SaneExec::onCancel},
      {func::GET_SELECT_FD, &SaneExec::onGetSelectFd},
      {func::SET_IO_MODE, &SaneExec::onSetIoMode},
  };
  const QVariant name = message.value(key::FUNC_NAME);
  for (const auto& h : handlers) {
    if (name == QVariant(QString::fromLatin1(h.name))) {
      (this->*h.handler)(message);
      return;
    }
  }
}

// The peer names a handle by the integer that onOpen sent, which is the library's pointer. It is
// looked up in openHandles before it is cast, so a closed or invented number never reaches the
// library. A missing field reads as 0, which fails too because onOpen never inserts a null handle.
bool SaneExec::takeHandle(const Message& message, SANE_Handle* handle) {
  const quint64 value = message.value(key::DEVICE_HANDLE).toULongLong();
  if (!openHandles.contains(value)) {
    // The backend awaits no reply to a close, so an error sent here would be taken for the answer
    // to its next request.
    if (message.value(key::FUNC_NAME).toString() != QLatin1String(func::CLOSE)) {
      vodo_sendError(socket, handleError(funcNameText(message).constData(), value));
    }
    return false;
  }
  *handle = reinterpret_cast<SANE_Handle>(static_cast<quintptr>(value));
  return true;
}

void SaneExec::onGetDevices(Message message) {
  logMessage(LOG_INFO, "Starting SANE get device (APP)");
  bool ok = false;
  // Without ok, a missing or non-numeric field would read as 0 and pass for a request that
  // includes network devices.
  const int localOnly = message.value(key::LOCAL_ONLY).toInt(&ok);
  if (!ok) {
    vodo_sendError(socket, QStringLiteral("getDevice args error"));
    return;
  }
  const SANE_Device** list = nullptr;
  const SANE_Status status = sane_get_devices(&list, localOnly);
  QStringList devices;
  // An empty or null list is no error of its own: the reply still goes out, with the library's
  // status and no devices.
  if (!list || !list[0]) {
    logMessage(LOG_DEBUG, "no device");
  } else {
    for (int i = 0; list[i]; ++i) {
      const QString text =
          entry({QString::fromUtf8(list[i]->name), QString::fromUtf8(list[i]->vendor),
                 QString::fromUtf8(list[i]->model), QString::fromUtf8(list[i]->type)});
      devices << text;
      logMessage(LOG_DEBUG, "%s", text.toLocal8Bit().constData());
    }
  }
  vodo_sendData(socket, {{key::FUNC_NAME, QString(func::GET_DEVICES)},
                         {key::SANE_STATUS, int(status)},
                         {key::DEVICE_LIST, devices}});
}

// A failed open is answered as well, with the library's status, handle 0 and an empty option list.
void SaneExec::onOpen(Message message) {
  const QByteArray name = message.value(key::DEVICE_NAME).toString().toLocal8Bit();
  SANE_Handle handle = nullptr;
  const SANE_Status status = sane_open(name.constData(), &handle);
  SANE_Int count = 0;
  QStringList options;
  if (status == SANE_STATUS_GOOD && handle) {
    // From here on takeHandle accepts this handle, until onClose or onExit removes it.
    openHandles.insert(static_cast<quint64>(reinterpret_cast<quintptr>(handle)));
    // In SANE, option 0 holds the number of options, itself included. A count of 12 gives the
    // fixed entry below plus options 1 to 11, so the list has 12 entries and an entry's index is
    // its option number.
    if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) ==
        SANE_STATUS_GOOD) {
      options << entry({"1", "4", "OPTION_NUMBER"});
      for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
        // A missing descriptor keeps its place: the backend numbers options by position.
        const QString text = d ? entry({QString::number(d->type), QString::number(d->size),
                                        QString::fromUtf8(d->name)})
                               : entry({"0", "0", ""});
        logMessage(LOG_DEBUG, "option id:%d %s", i, text.toLocal8Bit().constData());
        options << text;
      }
    } else {
      count = 0;
    }
  } else {
    handle = nullptr;
  }
  logMessage(LOG_DEBUG, "option number : %d %d", count, static_cast<int>(options.size()));
  Message reply{{key::FUNC_NAME, QString(func::OPEN)},
                {key::SANE_STATUS, int(status)},
                {key::DEVICE_HANDLE, qulonglong(reinterpret_cast<quintptr>(handle))},
                {key::OPTION_LIST, options}};
  // Read slots when the backend offers them; an offer is never required, so the reply of an
  // open without one stays as it always was.
  int slotsFd = -1;
  // A missing slot size reads as 0, which create refuses. The slot fields enter the reply only
  // after create succeeds, so their presence tells the backend that a descriptor comes with it.
  if (handle && message.contains(key::READ_SLOTS)) {
    const int slotCount = message.value(key::READ_SLOTS).toInt();
    const int slotBytes = message.value(key::READ_SLOT_BYTES).toInt();
    auto memory = std::make_unique<ReadSlots>();
    if (memory->create(slotCount, slotBytes, &slotsFd)) {
      // The mapping lives here under the handle's key: onRead looks it up for requests that name a
      // slot, and onClose destroys it.
      readSlots[static_cast<quint64>(reinterpret_cast<quintptr>(handle))] = std::move(memory);
      reply.insert(key::READ_SLOTS, slotCount);
      reply.insert(key::READ_SLOT_BYTES, slotBytes);
    } else {
      logMessage(LOG_WARN, "no read slots : %d x %d", slotCount, slotBytes);
    }
  }
  vodo_sendData(socket, reply, slotsFd);
  // The descriptor has to stay open until the send is done. Closing it afterwards leaves the
  // executor's own mapping intact, since a mapping does not depend on the descriptor it was made
  // from.
  if (slotsFd >= 0) ::close(slotsFd);
}

void SaneExec::onClose(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  sane_close(handle);
  // All of these records are keyed by the handle's address, which the library may give out again
  // for a later open. A non-blocking mark left behind, for instance, would keep onRead from
  // filling the replies of the new device.
  resetReads(handle);
  nonBlockingHandles.remove(static_cast<quint64>(reinterpret_cast<quintptr>(handle)));
  readSlots.erase(static_cast<quint64>(reinterpret_cast<quintptr>(handle)));
  openHandles.remove(static_cast<quint64>(reinterpret_cast<quintptr>(handle)));
  logMessage(LOG_DEBUG, "sane close device");
}

void SaneExec::onGetOptionDescriptor(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  const int option = message.value(key::CONTROL_OPTION).toInt();
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, option);
  if (!d) {
    logMessage(LOG_ERROR, "SANE_Option_Descriptor is null : %d", option);
    // This reply carries the null flag alone, without any descriptor field.
    vodo_sendData(socket,
                  {{key::FUNC_NAME, QString(func::GET_OPTION_DESCRIPTOR)}, {key::DESC_IS_NULL, 1}});
    return;
  }
  Message reply{{key::FUNC_NAME, QString(func::GET_OPTION_DESCRIPTOR)},
                {key::DESC_NAME, QString::fromUtf8(d->name)},
                {key::DESC_TITLE, QString::fromUtf8(d->title)},
                {key::DESC_DESC, QString::fromUtf8(d->desc)},
                {key::DESC_TYPE, int(d->type)},
                {key::DESC_UNIT, int(d->unit)},
                {key::DESC_SIZE, int(d->size)},
                {key::DESC_CAP, int(d->cap)},
                {key::DESC_CONSTRAINT_TYPE, int(d->constraint_type)}};
  // The constraint is a union, so only the member that constraint_type names may be read. If its
  // pointer is null, the type is still sent but its values are left out.
  switch (d->constraint_type) {
    case SANE_CONSTRAINT_RANGE:
      if (const SANE_Range* r = d->constraint.range) {
        reply.insert(key::DESC_RANGE_MIN, int(r->min));
        reply.insert(key::DESC_RANGE_MAX, int(r->max));
        reply.insert(key::DESC_RANGE_QUANT, int(r->quant));
      }
      break;
    case SANE_CONSTRAINT_WORD_LIST:
      if (const SANE_Word* words = d->constraint.word_list) {
        QStringList texts;
        // The first word is the length and is sent along with the values: {3, 75, 150, 300}
        // becomes the four texts 3, 75, 150 and 300. A negative length yields an empty list.
        for (int i = 0; words[0] >= 0 && i <= words[0]; ++i) texts << QString::number(words[i]);
        reply.insert(key::DESC_WORD_LIST, texts);
      }
      break;
    case SANE_CONSTRAINT_STRING_LIST:
      if (const SANE_String_Const* strings = d->constraint.string_list) {
        QStringList texts;
        for (int i = 0; strings[i]; ++i) texts << QString::fromUtf8(strings[i]);
        reply.insert(key::DESC_STRING_LIST, texts);
      }
      break;
    default:
      break;
  }
  vodo_sendData(socket, reply);
}

void SaneExec::onControlOption(Message message) {
  SANE_Handle handle;
  if (!takeHandle(message, &handle)) return;
  const int option = message.value(key::CONTROL_OPTION).toInt();
  const int action = message.value(key::CONTROL_ACTION).toInt();
  const int type = message.value(key::CONTROL_TYPE).toInt();
  const int size = message.value(key::CONTROL_SIZE).toInt();
  const QByteArray value = message.value(key::CONTROL_VALUE).toByteArray();
  // Starts as the backend's value and is returned as it stands after the call, so it goes back
  // unchanged if the library does not write it.
  SANE_Int info = message.value(key::CONTROL_INFO).toInt();
  // Checked before anything is allocated, since size also sets how many bytes the reply copies out
  // of the buffer.
  if (size < 0 || size > kMaxControlSize) {
    vodo_sendError(socket, QStringLiteral("vodo_control_option : size error : %1").arg(size));
    return;
  }
  // Room for what the backend sends and for what the option itself may write.
  int room = size;
  // If the backend sends size 4 for an option whose descriptor says 32, the buffer gets 32 bytes.
  // Room never falls below size, so the reply can always take size bytes from it.
  if (const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, option)) {
    room = std::max(room, static_cast<int>(d->size));
  }
  // At least one byte is requested because calloc may return null for zero, which would look like
  // running out of memory for an option without a value.
  void* buffer = calloc(static_cast<size_t>(std::max(room, 1)), 1);
  if (!buffer) {
    vodo_sendError(socket, QStringLiteral("vodo_control_option : out of memory"));
    return;
  }
  // The value may be shorter than the size announced: with size 8 and 3 bytes sent, 3 are copied
  // and the other 5 stay zero from calloc.
  memcpy(buffer, value.constData(), static_cast<size_t>(std::min<qsizetype>(size, value.size())));
  const SANE_Status status =
      sane_control_option(handle, option, static_cast<SANE_Action>(action), buffer, &info);
  logMessage(LOG_DEBUG,
             "controlOption finish option:%d action:%d optionType:%d optionSize:%d status:%d "
             "info:%d",
             option, action, type, size, int(status), int(info));
  // QByteArray makes its own copy of the bytes, so the buffer can be freed before the reply is
  // sent.
  Message reply{{key::FUNC_NAME, QString(func::CONTROL_OPTION)},
                {key::SANE_STATUS, int(status)},
                {key::CONTROL_VALUE, QByteArray(static_cast<const char*>(buffer), size)},
                {key::CONTROL_INFO, int(info)}};
  free(buffer);
  vodo_sendData(socket, reply);
}

void SaneExec::onExit(Message) {
  // Devices left open are closed first: the library's exit leaves their records behind.
  for (quint64 handle : openHandles) sane_close(reinterpret_cast<SANE_Handle>(quintptr(handle)));
  sane_exit();
  // sane_exit has ended the life of these handles, so none of them may be found by takeHandle
  // again.
  openHandles.clear();
  readSlots.clear();
  logMessage(LOG_DEBUG, "sane app exit");
  // Comes last and takes the place of a reply: once the socket has disconnected, the handler
  // connected in the constructor ends the process.
  socket->close();
}
