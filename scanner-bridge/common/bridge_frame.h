// The bridge's wire format: an 8-byte big-endian body length, then a QDataStream of the message.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QVariantMap>
#include <vector>

namespace vodo {

// A request or reply: text keys to typed values.
using Message = QVariantMap;

// Stream version 17. For this protocol's types it writes the same bytes as Qt 5.15's default;
// it is set wherever a stream is made, so that peers built with another Qt still agree.
inline constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_6;
inline constexpr qint64 kFrameHeaderSize = 8;
// Far above any real frame; a peer's length is checked against it before anything is allocated.
inline constexpr qint64 kMaxFrameBody = 16 << 20;
// The largest chunk one read request is served with (below the frame cap).
inline constexpr int kMaxReadLength = 1 << 20;
// The image bytes that the read replies in flight on one connection may hold.
inline constexpr int kReadsInFlightBytes = 4 << 20;
// The largest option value a control request may carry.
inline constexpr int kMaxControlSize = 1 << 20;

// The whole frame of a message, header included.
QByteArray encodeFrame(const Message& message);
// The body length that an 8-byte header announces, or -1 when it is negative or above the cap.
qint64 frameBodyLength(const char* header);
// Decodes a body; false unless it is one whole message with nothing left over.
bool decodeFrameBody(const QByteArray& body, Message* message);

// The frame of a read reply, built around the image bytes so that they are read in place: the
// caller reads into data() and then finishes the frame. Its bytes are those encodeFrame makes of
// the same reply; the buffer is kept from one read to the next.
class ReadReplyFrame {
 public:
  // Room for up to maxLength image bytes; may throw std::bad_alloc.
  char* prepare(int maxLength);
  // The whole frame of a reply with this status and the first length bytes of data(): a view
  // of the buffer, valid until the next prepare().
  QByteArray finish(int status, int length);

 private:
  std::vector<char> frame_;
};

// A receiver may take a read reply's image bytes straight into their own buffer: the body of
// every read reply ReadReplyFrame writes begins with kReadReplyPrefix bytes that carry its
// status and length, then the bytes, then kReadReplySuffix bytes that name the request.
extern const qint64 kReadReplyPrefix;
extern const qint64 kReadReplySuffix;
struct ReadReplyHead {
  int status;
  int length;
};
// True when the first kReadReplyPrefix bytes of a body are a read reply's, of at most
// kMaxReadLength bytes, and its length fits a body of bodyLength bytes exactly.
bool parseReadReplyPrefix(const char* body, qint64 bodyLength, ReadReplyHead* head);
// True when kReadReplySuffix bytes are the end of a read reply's body.
bool isReadReplySuffix(const char* suffix);

// Separator of the fields of device-list and option-list entries.
inline const QString kFieldSeparator = QStringLiteral("|$|");

// Message keys.
namespace key {
inline constexpr const char* FUNC_NAME = "B_FUNC_NAME";
inline constexpr const char* ERROR = "B_ERROR";
inline constexpr const char* SANE_STATUS = "B_SANE_STATUS";
inline constexpr const char* LOCAL_ONLY = "B_LOCAL_ONLY";
inline constexpr const char* DEVICE_LIST = "B_DEVICE_LIST";
inline constexpr const char* DEVICE_NAME = "B_DEVICE_NAME";
inline constexpr const char* DEVICE_HANDLE = "B_DEVICE_HANDLE";
inline constexpr const char* OPTION_LIST = "B_OPTION_LIST";
inline constexpr const char* CONTROL_OPTION = "B_CONTROL_OPTION";
inline constexpr const char* CONTROL_ACTION = "B_CONTROL_ACTION";
inline constexpr const char* CONTROL_TYPE = "B_CONTROL_TYPE";
inline constexpr const char* CONTROL_SIZE = "B_CONTROL_SIZE";
inline constexpr const char* CONTROL_VALUE = "B_CONTROL_VALUE";
inline constexpr const char* CONTROL_INFO = "B_CONTROL_INFO";
inline constexpr const char* DESC_NAME = "B_GET_OPTION_DESCRIPTOR_NAME";
inline constexpr const char* DESC_TITLE = "B_GET_OPTION_DESCRIPTOR_TITLE";
inline constexpr const char* DESC_DESC = "B_GET_OPTION_DESCRIPTOR_DESC";
inline constexpr const char* DESC_TYPE = "B_GET_OPTION_DESCRIPTOR_TYPE";
inline constexpr const char* DESC_UNIT = "B_GET_OPTION_DESCRIPTOR_UNIT";
inline constexpr const char* DESC_SIZE = "B_GET_OPTION_DESCRIPTOR_SIZE";
inline constexpr const char* DESC_CAP = "B_GET_OPTION_DESCRIPTOR_CAP";
inline constexpr const char* DESC_CONSTRAINT_TYPE = "B_GET_OPTION_DESCRIPTOR_CONSTRAINT_TYPE";
inline constexpr const char* DESC_RANGE_MIN = "B_GET_OPTION_DESCRIPTOR_RANGE_MIN";
inline constexpr const char* DESC_RANGE_MAX = "B_GET_OPTION_DESCRIPTOR_RANGE_MAX";
inline constexpr const char* DESC_RANGE_QUANT = "B_GET_OPTION_DESCRIPTOR_RANGE_QUANT";
inline constexpr const char* DESC_WORD_LIST = "B_GET_OPTION_DESCRIPTOR_WORD_LIST";
inline constexpr const char* DESC_STRING_LIST = "B_GET_OPTION_DESCRIPTOR_STRING_LIST";
inline constexpr const char* DESC_IS_NULL = "B_GET_OPTION_DESCRIPTOR_IS_NULL";
inline constexpr const char* PARAM_FORMAT = "B_PARAMETERS_FORMAT";
inline constexpr const char* PARAM_LAST_FRAME = "B_PARAMETERS_LAST_FRAME";
inline constexpr const char* PARAM_BYTES_PER_LINE = "B_PARAMETERS_BYTES_PER_LINE";
inline constexpr const char* PARAM_PIXELS_PER_LINE = "B_PARAMETERS_PIXELS_PER_LINE";
inline constexpr const char* PARAM_LINES = "B_PARAMETERS_LINES";
inline constexpr const char* PARAM_DEPTH = "B_PARAMETERS_DEPTH";
inline constexpr const char* READ_MAX_LENGTH = "B_READ_MAX_LENGTH";
inline constexpr const char* READ_LENGTH = "B_READ_LENGTH";
inline constexpr const char* READ_DATA = "B_READ_DATA";
// An open's offer of read slots and an executor's acceptance: their count and size.
inline constexpr const char* READ_SLOTS = "B_READ_SLOTS";
inline constexpr const char* READ_SLOT_BYTES = "B_READ_SLOT_BYTES";
// The slot a blocking read is served in, in its request and its reply.
inline constexpr const char* READ_SLOT = "B_READ_SLOT";
inline constexpr const char* NON_BLOCKING = "B_SET_IO_MODE_NON_BLOCKING";
inline constexpr const char* SELECT_FD = "B_GET_SELECT_FD_FD";
}  // namespace key

// Request names.
namespace func {
inline constexpr const char* GET_DEVICES = "vodo_get_devices";
inline constexpr const char* OPEN = "vodo_open";
inline constexpr const char* CLOSE = "vodo_close";
inline constexpr const char* GET_OPTION_DESCRIPTOR = "vodo_get_option_descriptor";
inline constexpr const char* CONTROL_OPTION = "vodo_control_option";
inline constexpr const char* GET_PARAMETERS = "vodo_get_parameters";
inline constexpr const char* START = "vodo_start";
inline constexpr const char* READ = "vodo_read";
inline constexpr const char* CANCEL = "vodo_cancel";
inline constexpr const char* SET_IO_MODE = "vodo_set_io_mode";
inline constexpr const char* GET_SELECT_FD = "vodo_get_select_fd";
inline constexpr const char* EXIT = "vodo_exit";
}  // namespace func

}  // namespace vodo
