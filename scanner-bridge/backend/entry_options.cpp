// Option descriptors (fetched once per option and handle, refetched after a reload) and option
// control.
#include <string.h>

#include <algorithm>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/backend/entry_points.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

QByteArray local(const QString& s) { return s.toLocal8Bit(); }

// Fills a descriptor from a reply; false when the reply stands for no descriptor.
void buildDescriptor(const Message& reply, OwnedDescriptor* d) {
  // The texts are stored first because the descriptor points into them. The lists below are
  // appended to, so the target must start out empty.
  d->name = local(reply.value(key::DESC_NAME).toString());
  d->title = local(reply.value(key::DESC_TITLE).toString());
  d->desc = local(reply.value(key::DESC_DESC).toString());
  SANE_Option_Descriptor& o = d->descriptor;
  // Also nulls the constraint pointer, which stays null for constraint types without a case below.
  o = SANE_Option_Descriptor{};
  o.name = d->name.constData();
  o.title = d->title.constData();
  o.desc = d->desc.constData();
  o.type = static_cast<SANE_Value_Type>(reply.value(key::DESC_TYPE).toInt());
  o.unit = static_cast<SANE_Unit>(reply.value(key::DESC_UNIT).toInt());
  o.size = reply.value(key::DESC_SIZE).toInt();
  o.cap = reply.value(key::DESC_CAP).toInt();
  o.constraint_type =
      static_cast<SANE_Constraint_Type>(reply.value(key::DESC_CONSTRAINT_TYPE).toInt());
  switch (o.constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST: {
      const QStringList list = reply.value(key::DESC_STRING_LIST).toStringList();
      for (const QString& s : list) {
        logMessage(LOG_DEBUG, "constraint-str %s : %s %d", d->title.constData(),
                   local(s).constData(), int(s.size()));
        d->strings.push_back(local(s));
      }
      // SANE string lists end with a null pointer. The pointers lead to the byte arrays' own
      // storage, so they remain valid when the whole OwnedDescriptor is moved, as descriptorOf
      // does.
      for (const QByteArray& s : d->strings) d->stringPointers.push_back(s.constData());
      d->stringPointers.push_back(nullptr);
      o.constraint.string_list = d->stringPointers.data();
      break;
    }
    case SANE_CONSTRAINT_WORD_LIST: {
      const QStringList list = reply.value(key::DESC_WORD_LIST).toStringList();
      for (int i = 0; i < list.size(); ++i) {
        d->words.push_back(list[i].toInt());
        logMessage(LOG_DEBUG, "constraint-int %s : %d %d/%d", d->title.constData(), d->words[i], i,
                   int(list.size()));
      }
      // The first word counts the words after it, whatever the executor's count said.
      if (d->words.empty()) d->words.push_back(0);
      // The reply's list starts with a count, which is overwritten by the real one: "9", "75",
      // "150" becomes 2, 75, 150. An empty list becomes a single 0.
      d->words[0] = static_cast<SANE_Word>(d->words.size() - 1);
      o.constraint.word_list = d->words.data();
      break;
    }
    case SANE_CONSTRAINT_RANGE:
      d->range = std::make_unique<SANE_Range>();
      d->range->min = reply.value(key::DESC_RANGE_MIN).toInt();
      d->range->max = reply.value(key::DESC_RANGE_MAX).toInt();
      d->range->quant = reply.value(key::DESC_RANGE_QUANT).toInt();
      logMessage(LOG_DEBUG, "constraint-range %s : %d %d %d", d->title.constData(), d->range->min,
                 d->range->max, d->range->quant);
      o.constraint.range = d->range.get();
      break;
    default:
      break;
  }
}

// The descriptor of an option, from the cache while it is fresh, else from the executor.
const SANE_Option_Descriptor* descriptorOf(DeviceHandle* record, int option) {
  // The options map was filled by sane_vodo_open, so a number beyond its size is refused without
  // asking the executor.
  if (option < 0 || option >= static_cast<int>(record->options.size())) return nullptr;
  auto cached = record->options.find(option);
  if (cached != record->options.end() && cached->second.descriptor && !cached->second.stale) {
    logMessage(LOG_DEBUG, "no need to repeat get_option_descriptor  - option:%d", option);
    return cached->second.descriptor;
  }
  logMessage(LOG_DEBUG, "Starting SANE get_option_descriptor - option:%d", option);
  VelmApp* app = liveApp(record->appName);
  if (!app) return nullptr;
  Message reply;
  // On failure the entry stays as it was, unfetched or stale, so the next call asks again.
  if (exchange(app,
               {{key::FUNC_NAME, QString(func::GET_OPTION_DESCRIPTOR)},
                {key::DEVICE_HANDLE, qulonglong(record->remoteHandle)},
                {key::CONTROL_OPTION, option}},
               func::GET_OPTION_DESCRIPTOR, &reply) != SANE_STATUS_GOOD) {
    return nullptr;
  }
  if (reply.value(key::DESC_IS_NULL).toInt() == 1) return nullptr;
  DeviceOption& entry = record->options[option];
  auto fresh = std::make_unique<OwnedDescriptor>();
  buildDescriptor(reply, fresh.get());
  if (entry.owned) {
    // Same address for the front end; the old texts and lists stay alive until close.
    auto old = std::make_unique<OwnedDescriptor>(std::move(*entry.owned));
    // Moving hands over the heap storage, so pointers the front end took from the old contents
    // still reach the same texts and lists, now owned by retired. The struct at the known address
    // is then refilled from fresh.
    record->retired.push_back(std::move(old));
    *entry.owned = std::move(*fresh);
  } else {
    entry.owned = std::move(fresh);
  }
  entry.descriptor = &entry.owned->descriptor;
  // These replace the values from the open reply. sane_vodo_control_option sends this type and
  // logs with this size.
  entry.type = entry.descriptor->type;
  entry.size = entry.descriptor->size;
  entry.stale = false;
  return entry.descriptor;
}

// Logs one option access; without a value there is nothing to show. The size must be that of the
// buffer behind value, as it limits what is read.
void printOption(int option, SANE_Action action, const void* value, int info,
                 const DeviceOption& deviceOption, SANE_Value_Type type) {
  if (!value) return;
  QByteArray text = (action != SANE_ACTION_GET_VALUE ? "set " : "get ");
  text += "option " + QByteArray::number(option) + " (" + QByteArray::number(info) + ") " +
          local(deviceOption.name) + " : ";
  const auto word = [&] {
    // Copies at most one word. A smaller buffer leaves the other bytes 0, and of an array just the
    // first element is shown.
    SANE_Word w = 0;
    memcpy(&w, value,
           std::min<size_t>(sizeof w, static_cast<size_t>(std::max(deviceOption.size, 0))));
    return w;
  };
  switch (type) {
    case SANE_TYPE_BOOL:
    case SANE_TYPE_INT:
      text += QByteArray::number(word());
      break;
    case SANE_TYPE_FIXED: {
      char buffer[64];
      // SANE_Fixed has 16 fractional bits: 98304 / 65536 gives 1.5.
      snprintf(buffer, sizeof buffer, "%g", word() / 65536.0);
      text += buffer;
      break;
    }
    case SANE_TYPE_STRING: {
      const char* s = static_cast<const char*>(value);
      // strnlen stops at the buffer's end, in case the text fills it without a terminator.
      text += QByteArray(
          s, static_cast<int>(strnlen(s, static_cast<size_t>(std::max(deviceOption.size, 0)))));
      break;
    }
    case SANE_TYPE_BUTTON:
      text += "SANE_TYPE_BUTTON";
      break;
    case SANE_TYPE_GROUP:
      text += "SANE_TYPE_GROUP";
      break;
    default:
      logMessage(LOG_WARN, "Unsupported type: %d", int(type));
      break;
  }
  logMessage(LOG_INFO, "%s", text.constData());
}

}  // namespace

// The front end uses the pointer after the lock is gone. It holds until sane_vodo_close, but a
// refetch after a reload changes the contents behind it.
extern "C" __attribute__((visibility("default"))) const SANE_Option_Descriptor*
sane_vodo_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  return record ? descriptorOf(record, option) : nullptr;
}

// Sends the caller's value to the executor and copies the answer back into the same buffer, for
// setting as well as getting, so the caller sees the value that was actually taken. On failure
// neither value nor info is touched.
extern "C" __attribute__((visibility("default"))) SANE_Status sane_vodo_control_option(
    SANE_Handle handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info) {
  EntryLock lock;
  DeviceHandle* record = converHandle(handle);
  if (!record || option < 0 || option >= static_cast<int>(record->options.size())) {
    return SANE_STATUS_INVAL;
  }
  // Option 0 holds the number of options. optionCount starts at 0, so the first query goes to the
  // executor; once its answer is stored below, later ones are served from here.
  if (option == 0 && record->optionCount >= 1 && value) {
    const SANE_Int count = record->optionCount;
    memcpy(value, &count, sizeof count);
    if (info) *info = 0;
    return SANE_STATUS_GOOD;
  }
  // The caller's buffer is as large as the descriptor it was given says, so that size bounds
  // every copy into and out of it.
  const SANE_Option_Descriptor* d = descriptorOf(record, option);
  // No descriptor over a live connection means an option that cannot be used; without a connection
  // it is an I/O error.
  if (!d) return liveApp(record->appName) ? SANE_STATUS_INVAL : SANE_STATUS_IO_ERROR;
  // Taken after descriptorOf, which may have just refreshed type and size. The fields are copied
  // singly because a DeviceOption owns its descriptor and cannot be copied whole.
  const DeviceOption current = [&] {
    DeviceOption copy;
    const DeviceOption& o = record->options[option];
    copy.type = o.type;
    copy.size = o.size;
    copy.name = o.name;
    return copy;
  }();
  // A negative size counts as 0, so nothing is copied either way.
  const int size = std::max(d->size, 0);
  logMessage(LOG_DEBUG, "Starting SANE control_option - option:%d action:%d type:%d", option,
             int(action), current.type);
  VelmApp* app = liveApp(record->appName);
  if (!app) return SANE_STATUS_IO_ERROR;
  Message request{{key::FUNC_NAME, QString(func::CONTROL_OPTION)},
                  {key::DEVICE_HANDLE, qulonglong(record->remoteHandle)},
                  {key::CONTROL_OPTION, int(option)},
                  {key::CONTROL_ACTION, int(action)},
                  {key::CONTROL_TYPE, current.type},
                  {key::CONTROL_SIZE, size},
                  {key::CONTROL_INFO, info ? int(*info) : 0}};
  // Goes along for a get too, where it is just the buffer's present contents. A null value leaves
  // the key out.
  if (value) request.insert(key::CONTROL_VALUE, QByteArray(static_cast<const char*>(value), size));
  Message reply;
  const int status =
      exchange(app, request, func::CONTROL_OPTION, &reply, "Timeout waiting for response: ");
  if (status != SANE_STATUS_GOOD) return static_cast<SANE_Status>(status);
  const int replyInfo = reply.value(key::CONTROL_INFO).toInt();
  if (value) {
    const QByteArray data = reply.value(key::CONTROL_VALUE).toByteArray();
    // With a size of 32, a reply of 5 bytes is copied and the other 27 are zeroed; of a 40-byte
    // reply the first 32 are taken. A string then gets its last byte set to null, so it ends
    // inside the buffer.
    const int n = std::min(size, static_cast<int>(data.size()));
    memcpy(value, data.constData(), static_cast<size_t>(n));
    memset(static_cast<char*>(value) + n, 0, static_cast<size_t>(size - n));
    if (current.type == SANE_TYPE_STRING && size > 0) static_cast<char*>(value)[size - 1] = '\0';
  }
  if (info) *info = replyInfo;
  // Stored only when the buffer holds a full SANE_Int, since that many bytes are read from it.
  if (option == 0 && value && size >= static_cast<int>(sizeof(SANE_Int))) {
    memcpy(&record->optionCount, value, sizeof(SANE_Int));
  }
  // Marks the descriptors but keeps them, so the front end's pointers stay good; descriptorOf
  // refetches each when it is next needed.
  if (replyInfo & SANE_INFO_RELOAD_OPTIONS) {
    for (auto& [number, o] : record->options) o.stale = true;
  }
  // Uses the copy made before the request, and value now holds the executor's answer, so a set is
  // logged with the value that came back.
  printOption(option, action, value, replyInfo, current,
              static_cast<SANE_Value_Type>(current.type));
  return SANE_STATUS_GOOD;
}
