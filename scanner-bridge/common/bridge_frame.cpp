#include "scanner-bridge/common/bridge_frame.h"

#include <string.h>

#include <QBuffer>
#include <algorithm>
#include <new>

namespace vodo {

QByteArray encodeFrame(const Message& message) {
  QByteArray frame;
  QDataStream out(&frame, QIODevice::WriteOnly);
  out.setVersion(kStreamVersion);
  out << qint64(0) << message;
  out.device()->seek(0);
  out << qint64(frame.size() - kFrameHeaderSize);
  return frame;
}

namespace {

void putU32(char* p, quint32 v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

// A QString as the stream writes it: its byte count, then UTF-16 big-endian.
char* putString(char* p, const char* latin1) {
  const quint32 n = quint32(strlen(latin1));
  putU32(p, n * 2);
  p += 4;
  for (quint32 i = 0; i < n; ++i) {
    *p++ = 0;
    *p++ = latin1[i];
  }
  return p;
}

// A variant's type id and its null flag.
char* putVariantHead(char* p, QMetaType::Type type) {
  putU32(p, type);
  p[4] = 0;
  return p + 5;
}

qint64 stringSize(const char* latin1) { return 4 + 2 * qint64(strlen(latin1)); }

// A map is written from its greatest key down: status, length, data, then the name.
const qint64 kReadPrefix = kFrameHeaderSize + 4 + stringSize(key::SANE_STATUS) + 9 +
                           stringSize(key::READ_LENGTH) + 9 + stringSize(key::READ_DATA) + 9;
const qint64 kReadSuffix = stringSize(key::FUNC_NAME) + 5 + stringSize(func::READ);
const qint64 kStatusAt = 4 + stringSize(key::SANE_STATUS) + 5;
const qint64 kLengthAt = kStatusAt + 4 + stringSize(key::READ_LENGTH) + 5;

quint32 getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | u[3];
}

// The frame of an empty read reply: its prefix and suffix are every read reply's, but for the
// status and the two lengths.
const QByteArray& emptyReadReply() {
  static const QByteArray frame = [] {
    ReadReplyFrame empty;
    empty.prepare(0);
    const QByteArray view = empty.finish(0, 0);  // a view of the buffer that goes with empty
    return QByteArray(view.constData(), view.size());
  }();
  return frame;
}

}  // namespace

const qint64 kReadReplyPrefix = kReadPrefix - kFrameHeaderSize;
const qint64 kReadReplySuffix = kReadSuffix;

bool parseReadReplyPrefix(const char* body, qint64 bodyLength, ReadReplyHead* head) {
  const char* want = emptyReadReply().constData() + kFrameHeaderSize;
  const qint64 lengthAt = kReadReplyPrefix - 4;  // the byte array's own length
  if (memcmp(body, want, size_t(kStatusAt)) != 0 ||
      memcmp(body + kStatusAt + 4, want + kStatusAt + 4, size_t(kLengthAt - kStatusAt - 4)) != 0 ||
      memcmp(body + kLengthAt + 4, want + kLengthAt + 4, size_t(lengthAt - kLengthAt - 4)) != 0) {
    return false;
  }
  const quint32 length = getU32(body + lengthAt);
  // A null byte array (0xffffffff), a length claim other than the bytes carried or more bytes
  // than a read is ever served with is left to the full decoder: room is made from this length
  // before the bytes arrive.
  if (length != getU32(body + kLengthAt) || length > quint32(kMaxReadLength) ||
      kReadReplyPrefix + qint64(length) + kReadReplySuffix != bodyLength) {
    return false;
  }
  head->status = int(getU32(body + kStatusAt));
  head->length = int(length);
  return true;
}

bool isReadReplySuffix(const char* suffix) {
  const QByteArray& empty = emptyReadReply();
  return memcmp(suffix, empty.constData() + empty.size() - kReadReplySuffix,
                size_t(kReadReplySuffix)) == 0;
}

char* ReadReplyFrame::prepare(int maxLength) {
  frame_.resize(size_t(kReadPrefix + std::max(maxLength, 0) + kReadSuffix));
  return frame_.data() + kReadPrefix;
}

QByteArray ReadReplyFrame::finish(int status, int length) {
  const qint64 size = kReadPrefix + length + kReadSuffix;
  if (length < 0 || size_t(size) > frame_.size()) return {};
  char* p = frame_.data();
  const qint64 body = kReadPrefix - kFrameHeaderSize + length + kReadSuffix;
  putU32(p, quint32(quint64(body) >> 32));
  putU32(p + 4, quint32(body));
  p += kFrameHeaderSize;
  putU32(p, 4);
  p = putString(p + 4, key::SANE_STATUS);
  p = putVariantHead(p, QMetaType::Int);
  putU32(p, quint32(status));
  p = putString(p + 4, key::READ_LENGTH);
  p = putVariantHead(p, QMetaType::Int);
  putU32(p, quint32(length));
  p = putString(p + 4, key::READ_DATA);
  p = putVariantHead(p, QMetaType::QByteArray);
  putU32(p, quint32(length));
  p += 4 + length;
  p = putString(p, key::FUNC_NAME);
  p = putVariantHead(p, QMetaType::QString);
  putString(p, func::READ);
  return QByteArray::fromRawData(frame_.data(), int(size));
}

qint64 frameBodyLength(const char* header) {
  quint64 length = 0;
  for (int i = 0; i < kFrameHeaderSize; ++i) {
    length = (length << 8) | static_cast<unsigned char>(header[i]);
  }
  // A negative signed length reads as a huge unsigned one.
  if (length > static_cast<quint64>(kMaxFrameBody)) return -1;
  return static_cast<qint64>(length);
}

namespace {

// Walks a body without decoding it: a map of the value types this protocol uses, every length
// within the body. Qt's own reader trusts counts (a list reserves room for its count) and
// recurses into nested containers, so only bodies that pass this walk reach it.
class BodyScanner {
 public:
  explicit BodyScanner(const QByteArray& body)
      : p_(reinterpret_cast<const unsigned char*>(body.constData())), left_(body.size()) {}

  bool message() {
    quint32 count;
    if (!u32(&count)) return false;
    for (quint32 i = 0; i < count; ++i) {
      if (!string() || !variant()) return false;
    }
    return left_ == 0;
  }

 private:
  bool skip(qint64 n) {
    if (n < 0 || n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool u32(quint32* v) {
    if (left_ < 4) return false;
    *v = (quint32(p_[0]) << 24) | (quint32(p_[1]) << 16) | (quint32(p_[2]) << 8) | p_[3];
    return skip(4);
  }
  // QString and QByteArray: a 32-bit byte count, 0xffffffff for a null value.
  bool bytes(bool utf16) {
    quint32 n;
    if (!u32(&n)) return false;
    if (n == 0xffffffffu) return true;
    if (utf16 && (n & 1)) return false;
    return skip(n);
  }
  bool string() { return bytes(true); }
  bool variant() {
    quint32 type;
    if (!u32(&type) || !skip(1)) return false;  // type id, then the null flag
    switch (type) {
      case QMetaType::UnknownType:
        return true;
      case QMetaType::Bool:
        return skip(1);
      case QMetaType::Int:
      case QMetaType::UInt:
        return skip(4);
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
        return skip(8);
      case QMetaType::QString:
        return string();
      case QMetaType::QByteArray:
        return bytes(false);
      case QMetaType::QStringList: {
        quint32 n;
        if (!u32(&n)) return false;
        for (quint32 i = 0; i < n; ++i) {
          if (!string()) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

  const unsigned char* p_;
  qint64 left_;
};

}  // namespace

bool decodeFrameBody(const QByteArray& body, Message* message) {
  if (!BodyScanner(body).message()) return false;
  Message decoded;
  try {
    QDataStream in(body);
    in.setVersion(kStreamVersion);
    in >> decoded;
    if (in.status() != QDataStream::Ok || !in.atEnd()) return false;
  } catch (const std::bad_alloc&) {
    // A list count far beyond the body makes Qt reserve room for it.
    return false;
  }
  *message = decoded;
  return true;
}

}  // namespace vodo
