// The wire format against an independent encoder, and the decoder's refusals.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QStringList>
#include <map>

#include "scanner-bridge/common/bridge_frame.h"
#include "support/support.h"

namespace {

using vodo::Message;

// Runs the Python encoder in a shell and reads its output as pairs of case name and hex, split at
// white space. A failed run is recorded without ending the function, so the map may come back
// short; the caller's size check catches missing cases.
std::map<std::string, QByteArray> goldenFrames() {
  auto [rc, out] = velm::test::sh(
      "python3 '" + (velm::test::source_dir() / "tests/scanner-bridge/golden_frames.py").string() +
      "'");
  EXPECT_EQ(rc, 0) << out;
  std::map<std::string, QByteArray> frames;
  std::istringstream lines(out);
  std::string name, hex;
  while (lines >> name >> hex) frames[name] = QByteArray::fromHex(QByteArray::fromStdString(hex));
  return frames;
}

TEST(BridgeFrame, EncodesEveryValueTypeAsTheIndependentEncoder) {
  // The keys must be the names the script prints. The C++ type of each value matters as much as
  // its number, since the QVariant carries it into the frame. The byte values give their length
  // because a C string would end at the first zero byte.
  const std::map<std::string, Message> cases = {
      {"empty", {}},
      {"exit", {{"B_FUNC_NAME", QString("vodo_exit")}}},
      {"int", {{"B_SANE_STATUS", -7}}},
      {"handle", {{"B_DEVICE_HANDLE", qulonglong(0x123456789ABCDEF0ull)}}},
      {"string", {{"B_DEVICE_NAME", QString::fromUtf8("test:0 \u00fc\u4e2d")}}},
      {"string_list",
       {{"B_DEVICE_LIST", QStringList{"test:0|$|Noname|$|frontend-tester|$|virtual device", ""}}}},
      {"empty_list", {{"B_OPTION_LIST", QStringList{}}}},
      {"bytes", {{"B_READ_DATA", QByteArray("\x00\x01\xfe\xff", 4)}}},
      {"empty_bytes", {{"B_READ_DATA", QByteArray("", 0)}}},
      {"read_reply",
       {{"B_FUNC_NAME", QString("vodo_read")},
        {"B_SANE_STATUS", 0},
        {"B_READ_LENGTH", 4},
        {"B_READ_DATA", QByteArray("abcd")}}},
  };
  const auto golden = goldenFrames();
  // Equal sizes together with the lookup of every name mean that neither encoder has a case the
  // other lacks.
  ASSERT_EQ(golden.size(), cases.size());
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.count(name));
    const QByteArray frame = vodo::encodeFrame(message);
    EXPECT_EQ(frame.toHex().toStdString(), golden.at(name).toHex().toStdString());
    Message back;
    // The first eight bytes are the length header, which the body decoder does not take.
    ASSERT_TRUE(vodo::decodeFrameBody(frame.mid(8), &back));
    EXPECT_EQ(back, message);
  }
  // Eight header bytes hold the body length, 4, high byte first; the body is the entry count
  // alone, 0.
  EXPECT_EQ(vodo::encodeFrame({}).toHex(), "000000000000000400000000");
}

TEST(BridgeFrame, ReadReplyBuiltAroundItsBytesEqualsTheEncodedMessage) {
  // The rows cover a full buffer, a short read, a failure without data, no room at all and a
  // mebibyte. Going from large to small also shows whether bytes of an earlier row stay in the
  // shared buffer.
  const struct {
    int status, room, length;
  } rows[] = {
      {0, 16, 16}, {0, 65536, 1000}, {5, 1024, 0}, {-3, 0, 0}, {0, 1 << 20, 1 << 20},
  };
  vodo::ReadReplyFrame frame;  // one buffer for every row, as the executor keeps it
  for (const auto& row : rows) {
    SCOPED_TRACE(row.room);
    char* data = frame.prepare(row.room);
    for (int i = 0; i < row.length; ++i) data[i] = char(i * 7);
    // A copy taken before finish, so the expected message does not depend on what finish does with
    // the buffer.
    const QByteArray bytes(data, row.length);
    const QByteArray built = frame.finish(row.status, row.length);
    const Message message = {{"B_FUNC_NAME", QString("vodo_read")},
                             {"B_SANE_STATUS", row.status},
                             {"B_READ_LENGTH", row.length},
                             {"B_READ_DATA", bytes}};
    EXPECT_TRUE(built == vodo::encodeFrame(message));
  }
  // A length beyond the room prepared gives no frame.
  frame.prepare(8);
  EXPECT_TRUE(frame.finish(0, 9).isEmpty());
  // A negative length is refused too, on the same prepared buffer.
  EXPECT_TRUE(frame.finish(0, -1).isEmpty());
}

TEST(BridgeFrame, HeaderLengthIsBoundedBeforeAnythingIsRead) {
  // The limit itself, 0x1000000, is accepted and one more gives -1. Refusal is -1 because 0 is a
  // valid length. The last row is the largest positive 64-bit number, which a check of the sign
  // alone would let through.
  const struct {
    const char* header;
    qint64 length;
  } rows[] = {
      {"0000000000000004", 4},  {"0000000000000000", 0},  {"0000000001000000", vodo::kMaxFrameBody},
      {"0000000001000001", -1}, {"ffffffffffffffff", -1},  // negative
      {"8000000000000000", -1}, {"7fffffffffffffff", -1},
  };
  for (const auto& row : rows) {
    const QByteArray header = QByteArray::fromHex(row.header);
    EXPECT_EQ(vodo::frameBodyLength(header.constData()), row.length) << row.header;
  }
}

QByteArray body(const char* hex) { return QByteArray::fromHex(hex); }

TEST(BridgeFrame, DecoderTakesOnlyWholeBodiesOfProtocolTypes) {
  // A valid body with one entry, from which rows below are made by cutting a byte, adding one, or
  // replacing the four-byte count: a count of 2 before this single entry must fail.
  const QByteArray good = vodo::encodeFrame({{"B_FUNC_NAME", QString("vodo_exit")}}).mid(8);
  QByteArray stream;
  {
    QDataStream out(&stream, QIODevice::WriteOnly);
    out.setVersion(vodo::kStreamVersion);
    // Written by Qt's own stream operator, so the nested map is well formed and only its type is a
    // reason to refuse it.
    Message m{{"B_X", QVariant(QVariantMap{{"a", 1}})}};
    out << m;
  }
  const struct {
    const char* what;
    QByteArray body;
    bool ok;
  } rows[] = {
      {"whole body", good, true},
      {"empty map", body("00000000"), true},
      {"cut short", good.left(good.size() - 1), false},
      {"trailing byte", good + QByteArray(1, '\0'), false},
      {"no count", QByteArray(), false},
      {"count beyond body", body("00000002") + good.mid(4), false},
      {"odd string length",
       body("00000001"
            "00000003414243"),
       false},
      // A string list claiming four billion entries in a few bytes.
      {"list count beyond body",
       body("00000001"
            "00000002"
            "0041"
            "0000000b00"
            "fffffff0"),
       false},
      {"nested map", stream, false},
      {"unknown type",
       body("00000001"
            "00000002"
            "0041"
            "0000004000"),
       false},
  };
  for (const auto& row : rows) {
    // A new message for each row keeps entries of one row out of the next; only acceptance is
    // checked here, not the decoded content.
    Message m;
    EXPECT_EQ(vodo::decodeFrameBody(row.body, &m), row.ok) << row.what;
  }
}

}  // namespace
