// The backend's side of an executor connection over a socket pair: read replies taken into
// their own buffer as they arrive, whatever the pieces the bytes come in, and every other frame
// as the full decoder reads it.
#include "scanner-bridge/backend/executor_link.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "scanner-bridge/common/bridge_frame.h"

namespace {

using vodo::Message;

Message readReply(int status, const QByteArray& bytes) {
  return {{vodo::key::FUNC_NAME, QString(vodo::func::READ)},
          {vodo::key::SANE_STATUS, status},
          {vodo::key::READ_LENGTH, int(bytes.size())},
          {vodo::key::READ_DATA, bytes}};
}

QByteArray pattern(int n) {
  QByteArray bytes(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) bytes[i] = char(i * 31 + 7);
  return bytes;
}

// A socket pair whose one end the link owns.
struct Pair {
  int peer = -1;
  ExecutorLink* link = nullptr;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    link = new ExecutorLink(fds[0], 1000);
  }
  ~Pair() {
    delete link;
    if (peer >= 0) close(peer);
  }
  void write(const QByteArray& bytes) const {
    ASSERT_EQ(::write(peer, bytes.constData(), size_t(bytes.size())), bytes.size());
  }
};

TEST(ExecutorLink, TakesEveryFrameAsTheFullDecoderWould) {
  // The executor's own read reply frames beside frames that begin as one and are not.
  vodo::ReadReplyFrame built;
  char* data = built.prepare(70000);
  const QByteArray bytes = pattern(70000);
  memcpy(data, bytes.constData(), size_t(bytes.size()));
  const QByteArray executorFrame = built.finish(0, 70000);

  Message otherName = readReply(0, pattern(40));
  otherName[vodo::key::FUNC_NAME] = QString("vodo_reax");  // same length, another name
  Message claimsMore = readReply(0, pattern(40));
  claimsMore[vodo::key::READ_LENGTH] = 41;  // a length that is not the bytes'
  Message extraKey = readReply(5, pattern(3));
  extraKey[vodo::key::ERROR] = QString("x");

  const struct {
    const char* what;
    std::vector<Message> messages;
    int piece;  // the peer writes the frames, back to back, in pieces of this size
  } rows[] = {
      {"the executor's read reply", {readReply(0, bytes)}, 1 << 20},
      {"a read reply a byte at a time", {readReply(0, pattern(300))}, 1},
      {"pieces across the prefix and the end", {readReply(0, pattern(5000))}, 97},
      {"an empty reply with an end status", {readReply(5, {})}, 1 << 20},
      {"a status and option reply between reads",
       {readReply(0, pattern(20)),
        {{vodo::key::FUNC_NAME, QString(vodo::func::CONTROL_OPTION)},
         {vodo::key::SANE_STATUS, 0},
         {vodo::key::CONTROL_VALUE, QByteArray("abc")}},
        readReply(0, pattern(10))},
       1 << 20},
      {"another name", {otherName, readReply(0, pattern(8))}, 1 << 20},
      {"a length claim beyond the bytes", {claimsMore}, 13},
      {"a fifth key", {extraKey}, 1 << 20},
      {"an error reply", {{{vodo::key::ERROR, QString("vodo_read : out of memory")}}}, 1 << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Pair pair;
    QByteArray stream;
    for (const Message& m : row.messages) stream += vodo::encodeFrame(m);
    if (std::string(row.what) == "the executor's read reply") {
      ASSERT_TRUE(stream == executorFrame);
    }
    // Written while the link reads: small pieces would fill the socket's buffer first.
    std::thread writer([&] {
      for (int at = 0; at < stream.size(); at += row.piece) pair.write(stream.mid(at, row.piece));
    });
    for (const Message& want : row.messages) {
      Message got;
      EXPECT_EQ(pair.link->receive(5000, &got), ExecutorLink::Wait::Reply);
      EXPECT_EQ(got, want);
    }
    writer.join();
    EXPECT_TRUE(pair.link->connected());
  }
}

TEST(ExecutorLink, AnInterruptedReplyIsTakenWholeByTheNextWait) {
  Pair pair;
  const Message want = readReply(0, pattern(9000));
  const QByteArray frame = vodo::encodeFrame(want);
  const int prefix = int(vodo::kFrameHeaderSize + vodo::kReadReplyPrefix);
  pair.write(frame.left(prefix + 100));
  // The cancel's descriptor is ready throughout; it concerns this wait the second time it is
  // looked at, once the reply has begun to be taken.
  const int wake = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  int looks = 0;
  const ExecutorLink::Interrupt interrupt{wake, [&] {
                                            const quint64 one = 1;
                                            EXPECT_EQ(::write(wake, &one, sizeof one), 8);
                                            return ++looks == 2;
                                          }};
  Message got;
  ASSERT_EQ(pair.link->receive(1000, &got, &interrupt), ExecutorLink::Wait::Interrupted);
  EXPECT_TRUE(pair.link->connected());
  pair.write(frame.mid(prefix + 100));
  ASSERT_EQ(pair.link->receive(1000, &got), ExecutorLink::Wait::Reply);
  EXPECT_EQ(got, want);
  close(wake);
}

TEST(ExecutorLink, AReplyCutShortClosesTheLink) {
  const Message reply = readReply(0, pattern(9000));
  const QByteArray frame = vodo::encodeFrame(reply);
  const int prefix = int(vodo::kFrameHeaderSize + vodo::kReadReplyPrefix);
  const struct {
    const char* what;
    int sent;
    bool hangUp;  // the executor goes away, or only stops sending
    ExecutorLink::Wait wait;
  } rows[] = {
      {"gone inside the bytes", prefix + 10, true, ExecutorLink::Wait::Broken},
      {"gone before the end", int(frame.size()) - 3, true, ExecutorLink::Wait::Broken},
      {"silent inside the bytes", prefix + 10, false, ExecutorLink::Wait::Timeout},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Pair pair;
    pair.write(frame.left(row.sent));
    if (row.hangUp) shutdown(pair.peer, SHUT_WR);
    Message got;
    EXPECT_EQ(pair.link->receive(50, &got), row.wait);
    EXPECT_FALSE(pair.link->connected());
  }
}

}  // namespace
