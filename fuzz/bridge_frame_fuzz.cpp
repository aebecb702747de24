// The scanner bridge's frame decoder and reply checks: the bytes a peer sends, an 8-byte length
// and then the body, judged as a reply to every request.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "scanner-bridge/common/bridge_frame.h"
#include "scanner-bridge/common/check_state.h"

namespace {

constexpr const char* kRequests[] = {vodo::func::GET_DEVICES,    vodo::func::OPEN,
                                     vodo::func::CLOSE,          vodo::func::GET_OPTION_DESCRIPTOR,
                                     vodo::func::CONTROL_OPTION, vodo::func::GET_PARAMETERS,
                                     vodo::func::START,          vodo::func::READ,
                                     vodo::func::CANCEL,         vodo::func::SET_IO_MODE,
                                     vodo::func::GET_SELECT_FD,  vodo::func::EXIT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < std::size_t(vodo::kFrameHeaderSize)) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const qint64 length = vodo::frameBodyLength(bytes);
  if (length < 0 || length > vodo::kMaxFrameBody) return 0;
  const std::size_t body_size = size - std::size_t(vodo::kFrameHeaderSize);
  // A short body is waited for, a longer one holds the next frame: take what is there.
  const QByteArray body(bytes + vodo::kFrameHeaderSize,
                        int(std::min<std::size_t>(body_size, std::size_t(length))));
  vodo::Message message;
  if (!vodo::decodeFrameBody(body, &message)) return 0;
  for (const char* name : kRequests) (void)checkState(message, QString::fromLatin1(name));
  // What was read goes out again as one frame that reads back.
  const QByteArray frame = vodo::encodeFrame(message);
  vodo::Message again;
  if (frame.size() < vodo::kFrameHeaderSize ||
      vodo::frameBodyLength(frame.constData()) != frame.size() - vodo::kFrameHeaderSize ||
      !vodo::decodeFrameBody(frame.mid(int(vodo::kFrameHeaderSize)), &again)) {
    std::abort();
  }
  return 0;
}
