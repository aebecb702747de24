// vodo-app driven by a peer that plays the backend, against Debian's SANE "test" backend, in the
// sandbox as a real user. What the executor answers is compared with what libsane says directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDataStream>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "bridge_peer.h"
#include "sane_fixture.h"
#include "scanner-bridge/common/read_slots.h"
#include "support/support.h"

namespace bridge_test {
namespace {

using vodo::Message;
namespace key = vodo::key;
using velm::test::read_file;
using velm::test::sh;
using velm::test::write_file;

// Filled in by BridgeEnvironment::SetUp before the first test runs and empty until then, so
// nothing may read it during static initialisation. The start-up tests reach the same account
// through bridgeUser().
Account g_user;

std::string logPath() { return g_user.home + "/.log/orvet-sane-virtual-backend.log"; }

// Log lines of one process.
std::vector<std::string> logLinesOf(pid_t pid) {
  std::vector<std::string> out;
  std::ifstream in(logPath());
  const std::string tag = "][" + std::to_string(pid) + "][";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Reads the log again at each call, so ask once the process has answered or ended; a line written
// later is missed.
bool logged(pid_t pid, const std::string& text) {
  for (const auto& line : logLinesOf(pid)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Sets the function name last, replacing one already in extra. Replies carry the same key, so the
// tests also use this to build the reply they expect.
Message request(const char* name, Message extra = {}) {
  extra.insert(key::FUNC_NAME, QString(name));
  return extra;
}

// Joins fields the way the executor's lists do, as in "1|$|4|$|OPTION_NUMBER" for type, size and
// name.
QString entry(const QStringList& fields) { return fields.join("|$|"); }

// Each test gets an executor of its own, already connected to a peer that plays the backend. Tests
// that need a second process replace peer and start again. Requests are answered one at a time
// over that connection, so a reply left unread would be taken for the answer to the next call.
class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<BridgePeer>(g_user);
    peer->startExecutor();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the peer
    // without checking it.
    ASSERT_TRUE(peer->accept());
  }

  // Opens a device; given shared slots, offering the backend's read slots and mapping them.
  quint64 open(const char* device, QStringList* options = nullptr,
               vodo::ReadSlots* shared = nullptr) {
    Message open = request("vodo_open", {{key::DEVICE_NAME, QString(device)}});
    int fd = -1;
    if (shared) {
      open.insert(key::READ_SLOTS, vodo::kReadSlotCount);
      open.insert(key::READ_SLOT_BYTES, vodo::kReadSlotBytes);
    }
    // The descriptor comes along with the reply, so it has to be taken in the same call. Without
    // an offer none is expected and the plain call will do.
    const Message r = shared ? peer->callTakingFd(open, &fd) : peer->call(open);
    EXPECT_EQ(r.value(key::SANE_STATUS), QVariant(0));
    if (shared) {
      EXPECT_EQ(r.value(key::READ_SLOTS), QVariant(vodo::kReadSlotCount));
      EXPECT_EQ(r.value(key::READ_SLOT_BYTES), QVariant(vodo::kReadSlotBytes));
      EXPECT_TRUE(shared->map(fd, vodo::kReadSlotCount, vodo::kReadSlotBytes));
    }
    if (options) *options = r.value(key::OPTION_LIST).toStringList();
    // A failed open gives handle 0, and the failed expectation above does not stop the test.
    return r.value(key::DEVICE_HANDLE).toULongLong();
  }

  // A null value leaves the value key out of the request altogether, which is not the same as
  // sending an empty one; the size tests below rely on that.
  Message control(quint64 h, int option, int action, int type, int size, const QByteArray* value) {
    Message m{{key::DEVICE_HANDLE, qulonglong(h)}, {key::CONTROL_OPTION, option},
              {key::CONTROL_ACTION, action},       {key::CONTROL_TYPE, type},
              {key::CONTROL_SIZE, size},           {key::CONTROL_INFO, 0}};
    if (value) m.insert(key::CONTROL_VALUE, *value);
    return peer->call(request("vodo_control_option", m));
  }

  // Sets a named option through the bridge; the option list gives its number, type and size.
  int setBridge(quint64 h, const QStringList& options, const char* name, const QByteArray& raw) {
    // An entry's place in the list is its option number, and its fields are type, size and name. A
    // name that is not found gives -1, which no SANE status equals, so a misspelt option fails the
    // caller's comparison.
    for (int i = 0; i < options.size(); ++i) {
      const QStringList f = options[i].split("|$|");
      if (f.value(2) != name) continue;
      QByteArray value = raw;
      // Grows the value to the declared size but never cuts it: 6 bytes for an option of size 32
      // become 32, while 8 bytes for an option of size 4 stay 8.
      value.resize(std::max(f[1].toInt(), raw.size()));
      return control(h, i, SANE_ACTION_SET_VALUE, f[0].toInt(), f[1].toInt(), &value)
          .value(key::SANE_STATUS)
          .toInt();
    }
    return -1;
  }

  // Reads a whole scan through the bridge, frame after frame, as scanDirect does; given shared
  // slots, every read names the next slot in turn.
  DirectScan scanBridge(quint64 h, int chunk, const vodo::ReadSlots* shared = nullptr) {
    // Each turn of the outer loop is one frame: start, parameters, then reads until the status is
    // no longer good. The status that ended the scan goes to scan.end and is compared with the
    // direct scan's.
    DirectScan scan;
    const Message handle{{key::DEVICE_HANDLE, qulonglong(h)}};
    for (;;) {
      const int s = peer->call(request("vodo_start", handle)).value(key::SANE_STATUS).toInt();
      // A refused start ends the scan with its own status and no frame; the cancel below is still
      // sent.
      if (s != SANE_STATUS_GOOD) {
        scan.end = static_cast<SANE_Status>(s);
        break;
      }
      const Message p = peer->call(request("vodo_get_parameters", handle));
      SANE_Parameters params;
      // Frames are later compared with memcmp, so bytes that the assignments below do not reach
      // must hold a known value.
      memset(&params, 0, sizeof params);
      params.format = static_cast<SANE_Frame>(p.value(key::PARAM_FORMAT).toInt());
      params.last_frame = p.value(key::PARAM_LAST_FRAME).toInt();
      params.bytes_per_line = p.value(key::PARAM_BYTES_PER_LINE).toInt();
      params.pixels_per_line = p.value(key::PARAM_PIXELS_PER_LINE).toInt();
      params.lines = p.value(key::PARAM_LINES).toInt();
      params.depth = p.value(key::PARAM_DEPTH).toInt();
      scan.frames.push_back(params);
      Message read = handle;
      read.insert(key::READ_MAX_LENGTH, chunk);
      Message r;
      // With four slots the reads name 0, 1, 2, 3, 0 and so on. A slot's bytes last until its next
      // turn, so they are copied out before the following read is sent. Without slots the number
      // stays 0 and is not sent.
      for (int slot = 0;; slot = shared ? (slot + 1) % shared->count() : 0) {
        if (shared) read.insert(key::READ_SLOT, slot);
        r = peer->call(request("vodo_read", read));
        if (r.value(key::SANE_STATUS).toInt() != SANE_STATUS_GOOD) break;
        const int length = r.value(key::READ_LENGTH).toInt();
        EXPECT_LE(length, chunk);
        if (!shared) {
          EXPECT_EQ(length, r.value(key::READ_DATA).toByteArray().size());
          scan.bytes += r.value(key::READ_DATA).toByteArray();
          continue;
        }
        EXPECT_EQ(r.value(key::READ_SLOT), QVariant(slot));
        // The bytes travel in the shared memory, so the reply must not carry them a second time.
        EXPECT_FALSE(r.contains(key::READ_DATA));
        // The length check above lets the test go on after a failure, so the clamp keeps a wrong
        // length from reading past the chunk or below zero.
        scan.bytes += QByteArray(shared->slot(slot), std::clamp(length, 0, chunk));
      }
      scan.end = static_cast<SANE_Status>(r.value(key::SANE_STATUS).toInt());
      // The reply that ends a frame brings no bytes. A missing data key reads as an empty array,
      // so the same check serves replies with and without slots.
      EXPECT_EQ(r.value(key::READ_LENGTH), QVariant(0));
      EXPECT_EQ(r.value(key::READ_DATA).toByteArray(), QByteArray());
      // End of file closes one frame only. A three-pass scan reports last_frame 0 on its first two
      // passes, so the loop starts again for the next; another status ends the scan at once.
      if (scan.end != SANE_STATUS_EOF || params.last_frame) break;
    }
    // Sent however the scan ended, so that the handle is idle for whatever the caller does next.
    // The reply holds the function name and no status.
    const Message cancel = peer->call(request("vodo_cancel", handle));
    EXPECT_EQ(cancel, request("vodo_cancel"));
    return scan;
  }

  std::unique_ptr<BridgePeer> peer;
};

TEST_F(Executor, ListsDevicesAsTheLibraryDoes) {
  const SANE_Device** list = nullptr;
  ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  QStringList expected;
  for (int i = 0; list[i]; ++i) {
    expected << entry({list[i]->name, list[i]->vendor, list[i]->model, list[i]->type});
  }
  // Guards the comparison below: without this, two empty lists would agree as well.
  ASSERT_EQ(expected.size(), 2);
  // The flag is accepted as a number and as a string of digits, so both forms are sent.
  for (const QVariant& localOnly : {QVariant(0), QVariant(QString("1"))}) {
    const Message r = peer->call(request("vodo_get_devices", {{key::LOCAL_ONLY, localOnly}}));
    EXPECT_EQ(r,
              request("vodo_get_devices", {{key::SANE_STATUS, 0}, {key::DEVICE_LIST, expected}}));
  }
  // Without the flag the request is refused. An error reply holds the error text alone, not even
  // the function name, which is why other tests recognise one by its keys.
  EXPECT_EQ(peer->call(request("vodo_get_devices")),
            (Message{{key::ERROR, QString("getDevice args error")}}));
}

TEST_F(Executor, OpenListsEveryOptionAndDescribesItAsTheLibraryDoes) {
  QStringList options;
  const quint64 h = open("test:0", &options);
  EXPECT_NE(h, 0u);
  SANE_Handle direct;
  // The test process opens the same device through libsane itself; what this handle says is the
  // reference for the executor's answers.
  ASSERT_EQ(sane_open("test:0", &direct), SANE_STATUS_GOOD);
  SANE_Int count = 0;
  // The value of option 0 is the number of options, itself included, so it is also the first
  // invalid index.
  sane_control_option(direct, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
  ASSERT_EQ(options.size(), count);
  // The executor names option 0 itself, so the comparison with the library's names starts at
  // option 1.
  EXPECT_EQ(options[0], "1|$|4|$|OPTION_NUMBER");
  std::set<int> constraintKinds;
  for (int i = 0; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(direct, i);
    ASSERT_NE(d, nullptr);
    if (i > 0) {
      EXPECT_EQ(options[i], entry({QString::number(d->type), QString::number(d->size), d->name}));
    }
    // The whole message is compared, so a key too many fails as surely as a wrong value. That is
    // why constraint keys are added only for the kind the option has.
    Message expected = request("vodo_get_option_descriptor");
    expected.insert(key::DESC_NAME, QString::fromUtf8(d->name));
    expected.insert(key::DESC_TITLE, QString::fromUtf8(d->title));
    expected.insert(key::DESC_DESC, QString::fromUtf8(d->desc));
    expected.insert(key::DESC_TYPE, int(d->type));
    expected.insert(key::DESC_UNIT, int(d->unit));
    expected.insert(key::DESC_SIZE, int(d->size));
    expected.insert(key::DESC_CAP, int(d->cap));
    expected.insert(key::DESC_CONSTRAINT_TYPE, int(d->constraint_type));
    constraintKinds.insert(d->constraint_type);
    if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
      expected.insert(key::DESC_RANGE_MIN, int(d->constraint.range->min));
      expected.insert(key::DESC_RANGE_MAX, int(d->constraint.range->max));
      expected.insert(key::DESC_RANGE_QUANT, int(d->constraint.range->quant));
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
      QStringList words;
      // Word 0 is the count of the words after it and is sent too: a list of the words 10 and 20
      // becomes "2", "10", "20". Hence the loop runs up to and including the count.
      for (int w = 0; w <= d->constraint.word_list[0]; ++w) {
        words << QString::number(d->constraint.word_list[w]);
      }
      expected.insert(key::DESC_WORD_LIST, words);
    } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
      QStringList strings;
      for (int s = 0; d->constraint.string_list[s]; ++s) strings << d->constraint.string_list[s];
      expected.insert(key::DESC_STRING_LIST, strings);
    }
    const Message got =
        peer->call(request("vodo_get_option_descriptor",
                           {{key::DEVICE_HANDLE, qulonglong(h)}, {key::CONTROL_OPTION, i}}));
    EXPECT_EQ(got, expected) << "option " << i << " " << (d->name ? d->name : "");
    EXPECT_FALSE(got.contains(key::SANE_STATUS));
  }
  // Makes sure the loop met each branch above: no constraint, a range, a word list and a string
  // list. Without it a device lacking one kind would pass with that branch untried.
  EXPECT_EQ(constraintKinds, (std::set<int>{0, 1, 2, 3}));
  // One past the last option is not an error: the reply is marked as a null descriptor, as the
  // library returns a null pointer.
  EXPECT_EQ(peer->call(request("vodo_get_option_descriptor", {{key::DEVICE_HANDLE, qulonglong(h)},
                                                              {key::CONTROL_OPTION, count}})),
            request("vodo_get_option_descriptor", {{key::DESC_IS_NULL, 1}}));
  sane_close(direct);

  const Message failed = peer->call(request("vodo_open", {{key::DEVICE_NAME, QString("nope:9")}}));
  EXPECT_NE(failed.value(key::SANE_STATUS), QVariant(0));
  // A failed open still answers with the handle and list keys, holding 0 and nothing, beside the
  // library's status.
  EXPECT_EQ(failed.value(key::DEVICE_HANDLE), QVariant(qulonglong(0)));
  EXPECT_EQ(failed.value(key::OPTION_LIST).toStringList(), QStringList());
}

TEST_F(Executor, SetsAndReadsBackValuesOfEveryType) {
  QStringList options;
  const quint64 h = open("test:0", &options);
  SANE_Handle direct;
  ASSERT_EQ(sane_open("test:0", &direct), SANE_STATUS_GOOD);
  const struct {
    const char* option;
    QByteArray value;
    bool exact;  // read back as set; constrained options may round
  } rows[] = {
      {"bool-soft-select-soft-detect", wordBytes(SANE_TRUE), true},
      {"int", wordBytes(42), true},
      {"int-constraint-word-list", wordBytes(256), true},
      {"int-constraint-array", wordBytes(7) + wordBytes(-3) + wordBytes(9), true},
      {"fixed", wordBytes(SANE_FIX(1.5)), true},
      {"fixed-constraint-range", wordBytes(SANE_FIX(-12.25)), false},
      {"string", stringBytes("hello bridge", 13), true},
      {"string-constraint-string-list", stringBytes("Second entry", 13), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    const int index = optionIndex(direct, row.option);
    // Option 0 is the count, so a named option has to lie above it; the index is used on the list
    // straight away.
    ASSERT_GT(index, 0);
    const QStringList f = options[index].split("|$|");
    const int type = f[0].toInt(), size = f[1].toInt();
    QByteArray value = row.value;
    // The value is brought to the exact size the option declares, as the direct call is given a
    // buffer with no length beside it.
    value.resize(size);
    const Message set = control(h, index, SANE_ACTION_SET_VALUE, type, size, &value);
    EXPECT_EQ(set.value(key::SANE_STATUS), QVariant(0));
    ASSERT_EQ(setDirect(direct, row.option, value), SANE_STATUS_GOOD);
    // Both buffers start with the same filler, so bytes the backend leaves alone still compare
    // equal. "hello bridge" with its terminator is 13 bytes; in a larger buffer the rest remains
    // 'j' on both sides.
    QByteArray junk(size, 'j');
    const Message get = control(h, index, SANE_ACTION_GET_VALUE, type, size, &junk);
    QByteArray directValue(size, 'j');
    EXPECT_EQ(
        sane_control_option(direct, index, SANE_ACTION_GET_VALUE, directValue.data(), nullptr),
        SANE_STATUS_GOOD);
    EXPECT_EQ(get.value(key::SANE_STATUS), QVariant(0));
    // The get sends the junk of its buffer; a string is written up to its end only.
    EXPECT_EQ(get.value(key::CONTROL_VALUE).toByteArray(), directValue);
    // Only as many bytes as the row gave are compared: the array row sets three words, and what
    // follows them is padding. A rounded value is held against the direct route alone.
    if (row.exact) {
      EXPECT_EQ(get.value(key::CONTROL_VALUE).toByteArray().left(row.value.size()), row.value);
    }
  }
  const int intIndex = optionIndex(direct, "int");
  sane_close(direct);

  // Sizes: a short value is padded, a long one cut, a missing one zero; bad sizes are refused.
  const QByteArray shortValue("\x05", 1);
  control(h, intIndex, SANE_ACTION_SET_VALUE, 1, 4, &shortValue);
  // Eight bytes for an option of four: the first word, 6, is kept and 99 is dropped, as the read
  // below shows.
  const QByteArray longValue = wordBytes(6) + wordBytes(99);
  control(h, intIndex, SANE_ACTION_SET_VALUE, 1, 4, &longValue);
  const Message get = control(h, intIndex, SANE_ACTION_GET_VALUE, 1, 4, nullptr);
  EXPECT_EQ(get.value(key::CONTROL_VALUE).toByteArray(), wordBytes(6));
  // The sizes lie just outside the accepted range at either end. The reply is a bare error, so the
  // request is turned down by the executor and no SANE status comes back.
  for (int size : {-1, vodo::kMaxControlSize + 1}) {
    const Message r = control(h, intIndex, SANE_ACTION_GET_VALUE, 1, size, nullptr);
    EXPECT_EQ(r.keys(), QStringList{key::ERROR}) << size;
  }
}

TEST_F(Executor, ScansEqualDirectScansByteForByte) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, QByteArray>> settings;
  } rows[] = {
      {"colour pattern",
       {{"mode", stringBytes("Color", 6)},
        {"test-picture", stringBytes("Color pattern", 14)},
        {"resolution", wordBytes(SANE_FIX(75))}}},
      {"grid in 16-bit gray", {{"depth", wordBytes(16)}, {"test-picture", stringBytes("Grid", 5)}}},
      {"three-pass",
       {{"mode", stringBytes("Color", 6)},
        {"three-pass", wordBytes(SANE_TRUE)},
        {"test-picture", stringBytes("Color pattern", 14)}}},
  };
  for (const auto& row : rows) {
    // Every picture is scanned twice, with bytes in the replies and with bytes in shared slots.
    // Each run opens both devices anew, so no setting carries over from the previous one.
    for (bool inSlots : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (inSlots ? ", in read slots" : ""));
      QStringList options;
      vodo::ReadSlots shared;
      const quint64 h = open("test:0", &options, inSlots ? &shared : nullptr);
      SANE_Handle direct;
      ASSERT_EQ(sane_open("test:0", &direct), SANE_STATUS_GOOD);
      for (const auto& [name, raw] : row.settings) {
        EXPECT_EQ(setBridge(h, options, name, raw), 0) << name;
        EXPECT_EQ(setDirect(direct, name, raw), SANE_STATUS_GOOD) << name;
      }
      const DirectScan want = scanDirect(direct, 32768);
      const DirectScan got = scanBridge(h, 32768, inSlots ? &shared : nullptr);
      sane_close(direct);
      EXPECT_EQ(got.end, SANE_STATUS_EOF);
      EXPECT_EQ(got.end, want.end);
      // Fatal, because the loop below indexes both lists by the length of one.
      ASSERT_EQ(got.frames.size(), want.frames.size());
      for (size_t i = 0; i < want.frames.size(); ++i) {
        EXPECT_EQ(memcmp(&got.frames[i], &want.frames[i], sizeof(SANE_Parameters)), 0) << i;
      }
      // Two empty scans would be equal too, so the reference has to hold a real picture.
      EXPECT_GT(want.bytes.size(), 1000);
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the whole
      // picture.
      EXPECT_TRUE(got.bytes == want.bytes) << got.bytes.size() << " vs " << want.bytes.size();
      // A close has no reply, so it is sent and not called; waiting for an answer would run into
      // the timeout.
      peer->send(request("vodo_close", {{key::DEVICE_HANDLE, qulonglong(h)}}));
    }
  }
}

// An offer outside the limits does not fail the open: the device opens and the reply is the same
// as if nothing had been offered. The last row passes on its count but asks for 64 slots of 2 MiB,
// 128 MiB in all.
TEST_F(Executor, ServesReadSlotsOnlyAsOfferedAndOnlyThoseItMade) {
  const struct {
    const char* what;
    std::optional<std::pair<int, int>> offer;
    bool served;
  } rows[] = {
      {"no offer: the reply of old", std::nullopt, false},
      {"the backend's offer", std::pair(vodo::kReadSlotCount, vodo::kReadSlotBytes), true},
      {"no slots", std::pair(0, 4096), false},
      {"empty slots", std::pair(4, 0), false},
      {"too many slots", std::pair(vodo::kMaxReadSlotCount + 1, 4096), false},
      {"too much memory", std::pair(64, 2 << 20), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Message open = request("vodo_open", {{key::DEVICE_NAME, QString("test:0")}});
    if (row.offer) {
      open.insert(key::READ_SLOTS, row.offer->first);
      open.insert(key::READ_SLOT_BYTES, row.offer->second);
    }
    int fd = -1;
    Message r = peer->callTakingFd(open, &fd);
    const quint64 h = r.value(key::DEVICE_HANDLE).toULongLong();
    EXPECT_EQ(r.value(key::SANE_STATUS), QVariant(0));
    vodo::ReadSlots shared;
    // Without a served offer no descriptor arrives, fd stays -1 and the mapping must fail; so this
    // one line checks both directions.
    EXPECT_EQ(shared.map(fd, vodo::kReadSlotCount, vodo::kReadSlotBytes), row.served);
    // take() removes the key as it reads it. What is left can then be compared with a plain open
    // reply, which proves that a refused offer leaves no trace.
    EXPECT_EQ(r.take(key::READ_SLOTS), row.served ? QVariant(row.offer->first) : QVariant());
    EXPECT_EQ(r.take(key::READ_SLOT_BYTES), row.served ? QVariant(row.offer->second) : QVariant());
    r.remove(key::OPTION_LIST);
    EXPECT_EQ(r,
              request("vodo_open", {{key::SANE_STATUS, 0}, {key::DEVICE_HANDLE, qulonglong(h)}}));
    // A read in a slot this handle does not have is refused; a plain read still works.
    const Message handle{{key::DEVICE_HANDLE, qulonglong(h)}};
    ASSERT_EQ(peer->call(request("vodo_start", handle)).value(key::SANE_STATUS), QVariant(0));
    // -1 and the slot count are the nearest numbers outside the range. Slot 0 exists once the
    // offer is served, so it is tried only where it was not.
    for (int slot : {-1, vodo::kReadSlotCount, 0}) {
      if (slot == 0 && row.served) continue;
      Message read = handle;
      read.insert(key::READ_MAX_LENGTH, 100);
      read.insert(key::READ_SLOT, slot);
      EXPECT_EQ(peer->call(request("vodo_read", read)),
                (Message{{key::ERROR, QString("vodo_read : no read slot %1").arg(slot)}}));
    }
    Message read = handle;
    read.insert(key::READ_MAX_LENGTH, 100);
    const int plain =
        peer->call(request("vodo_read", read)).value(key::READ_DATA).toByteArray().size();
    // The refused reads before this must not have ended the scan, so the plain read still has to
    // bring bytes.
    EXPECT_GT(plain, 0);
    EXPECT_LE(plain, 100);
    EXPECT_EQ(peer->call(request("vodo_cancel", handle)), request("vodo_cancel"));
    peer->send(request("vodo_close", handle));
  }
}

TEST_F(Executor, IoModeAndSelectFdFollowTheBackendsOptions) {
  for (bool nonBlocking : {false, true}) {
    for (bool selectFd : {false, true}) {
      SCOPED_TRACE(std::to_string(nonBlocking) + " " + std::to_string(selectFd));
      QStringList options;
      const quint64 h = open("test:0", &options);
      SANE_Handle direct;
      ASSERT_EQ(sane_open("test:0", &direct), SANE_STATUS_GOOD);
      for (SANE_Handle d : {direct}) {
        setDirect(d, "non-blocking", wordBytes(nonBlocking));
        setDirect(d, "select-fd", wordBytes(selectFd));
      }
      setBridge(h, options, "non-blocking", wordBytes(nonBlocking));
      setBridge(h, options, "select-fd", wordBytes(selectFd));
      const Message handle{{key::DEVICE_HANDLE, qulonglong(h)}};
      ASSERT_EQ(peer->call(request("vodo_start", handle)).value(key::SANE_STATUS), QVariant(0));
      // Counted before the direct scan starts, so awaitReaderEnd below is given the number of
      // threads this process had without that scan.
      const size_t threads = threadCount();
      ASSERT_EQ(sane_start(direct), SANE_STATUS_GOOD);

      Message io = handle;
      io.insert(key::NON_BLOCKING, 1);
      const Message mode = peer->call(request("vodo_set_io_mode", io));
      // The direct call runs with the same options set and its own scan started, so both sides
      // answer from the same state. The next check pins the status itself, in case both were wrong
      // alike.
      EXPECT_EQ(mode, request("vodo_set_io_mode",
                              {{key::SANE_STATUS, int(sane_set_io_mode(direct, SANE_TRUE))}}));
      EXPECT_EQ(mode.value(key::SANE_STATUS).toInt(),
                nonBlocking ? SANE_STATUS_GOOD : SANE_STATUS_UNSUPPORTED);
      SANE_Int directFd = -1;
      const SANE_Status directStatus = sane_get_select_fd(direct, &directFd);
      const Message fd = peer->call(request("vodo_get_select_fd", handle));
      EXPECT_EQ(fd.value(key::SANE_STATUS).toInt(), int(directStatus));
      if (selectFd) {
        EXPECT_EQ(directStatus, SANE_STATUS_GOOD);
        // Descriptor numbers belong to their process, so the two are not compared; the executor's
        // has only to be a valid one.
        EXPECT_GE(fd.value(key::SELECT_FD).toInt(), 0);
      } else {
        EXPECT_EQ(fd.value(key::SELECT_FD), QVariant(-1));
      }
      EXPECT_EQ(peer->call(request("vodo_cancel", handle)), request("vodo_cancel"));
      // Comes before the direct handle is cancelled and closed, and the next round counts its
      // threads afresh.
      awaitReaderEnd(threads);
      sane_cancel(direct);
      sane_close(direct);
      peer->send(request("vodo_close", handle));
    }
  }
}

TEST_F(Executor, AnswersOnlyForHandlesItIssued) {
  const quint64 first = open("test:0");
  const quint64 second = open("test:1");
  EXPECT_NE(first, second);
  const char* onHandle[] = {"vodo_get_option_descriptor",
                            "vodo_control_option",
                            "vodo_get_parameters",
                            "vodo_start",
                            "vodo_read",
                            "vodo_cancel",
                            "vodo_set_io_mode",
                            "vodo_get_select_fd"};
  // Zero, an arbitrary number, and one close to a real handle: the executor must look handles up,
  // not use the number it is sent.
  for (quint64 foreign : {quint64(0), quint64(12345), first + 8}) {
    for (const char* name : onHandle) {
      // The size of 4 is a good one, so vodo_control_option cannot be refused for its size and the
      // error must come from the handle.
      const Message r = peer->call(
          request(name, {{key::DEVICE_HANDLE, qulonglong(foreign)}, {key::CONTROL_SIZE, 4}}));
      EXPECT_EQ(r.keys(), QStringList{key::ERROR}) << name << " " << foreign;
    }
    peer->send(request("vodo_close", {{key::DEVICE_HANDLE, qulonglong(foreign)}}));
    // A close has no reply even for a foreign handle, so silence is the expected answer; an error
    // sent here would also be mistaken for the next call's reply.
    EXPECT_TRUE(peer->silent(200));
  }
  // A close and the next request in one write: both are served, in order.
  peer->sendRaw(
      vodo::encodeFrame(request("vodo_close", {{key::DEVICE_HANDLE, qulonglong(first)}})) +
      vodo::encodeFrame(
          request("vodo_get_parameters", {{key::DEVICE_HANDLE, qulonglong(second)}})));
  auto r = peer->reply();
  ASSERT_TRUE(r);
  // The first reply to arrive belongs to the second request, so the close was served without one.
  EXPECT_EQ(r->value(key::FUNC_NAME), QVariant(QString("vodo_get_parameters")));
  EXPECT_EQ(r->value(key::SANE_STATUS), QVariant(0));
  // A closed handle is as foreign as one never issued, and closing it a second time is passed over
  // in silence.
  EXPECT_EQ(peer->call(request("vodo_start", {{key::DEVICE_HANDLE, qulonglong(first)}})).keys(),
            QStringList{key::ERROR});
  peer->send(request("vodo_close", {{key::DEVICE_HANDLE, qulonglong(first)}}));
  EXPECT_TRUE(peer->silent(200));
}

TEST_F(Executor, DropsUnknownMessagesAndTakesFramesWhole) {
  peer->send(request("vodo_nothing"));
  peer->send({});
  peer->send({{key::SANE_STATUS, 0}});
  // An unknown name, an empty message and one without a name get no answer, not even an error, and
  // the connection stays usable for what follows.
  EXPECT_TRUE(peer->silent(300));

  // Two requests in one write get two replies in order.
  const Message devices = request("vodo_get_devices", {{key::LOCAL_ONLY, 0}});
  peer->sendRaw(vodo::encodeFrame(request("vodo_get_devices")) + vodo::encodeFrame(devices));
  // The first request lacks the flag and gets an error while the second succeeds, so the order of
  // the replies can be seen. An absent reply becomes an empty message, which fails the check and
  // does not crash the test.
  EXPECT_EQ(peer->reply().value_or(Message{}).keys(), QStringList{key::ERROR});
  EXPECT_EQ(peer->reply().value_or(Message{}).value(key::SANE_STATUS), QVariant(0));

  // A frame split over pauses is taken once whole.
  const QByteArray frame = vodo::encodeFrame(devices);
  // The first piece ends inside the 8-byte length at the head of the frame, the second inside the
  // body: bytes 0 to 4, then 5 to 24, then the rest. The executor must keep what it has across
  // both pauses.
  peer->sendRaw(frame.left(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer->sendRaw(frame.mid(5, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(peer->silent(100));
  peer->sendRaw(frame.mid(25));
  EXPECT_EQ(peer->reply().value_or(Message{}).value(key::SANE_STATUS), QVariant(0));

  // A long read request is served within the executor's chunk bound; a negative one with none.
  const quint64 h = open("test:0");
  const Message handle{{key::DEVICE_HANDLE, qulonglong(h)}};
  ASSERT_EQ(peer->call(request("vodo_start", handle)).value(key::SANE_STATUS), QVariant(0));
  for (int maxLength : {-5, 0, 1, 1 << 30}) {
    Message read = handle;
    read.insert(key::READ_MAX_LENGTH, maxLength);
    const Message r = peer->call(request("vodo_read", read));
    EXPECT_EQ(r.value(key::READ_LENGTH).toInt(), r.value(key::READ_DATA).toByteArray().size());
    // The request is clamped, not refused: -5 and 0 allow no bytes, 1 allows one, and 1 << 30 is
    // held to kMaxReadLength.
    EXPECT_LE(r.value(key::READ_LENGTH).toInt(), std::clamp(maxLength, 0, vodo::kMaxReadLength));
  }
}

TEST_F(Executor, ClosesTheConnectionOnAProtocolErrorAndEndsWithZero) {
  const QByteArray good = vodo::encodeFrame(request("vodo_get_devices", {{key::LOCAL_ONLY, 0}}));
  QByteArray trailing = good;
  // Byte 7 is the lowest byte of the length, which is written high byte first. Adding one here
  // does not carry, so the message must stay short enough that this byte is not 0xff. The zero
  // appended next makes the frame complete by its new length, with one byte the message does not
  // use.
  trailing[7] = char(trailing[7] + 1);  // one byte more than the message
  trailing += '\0';
  const struct {
    const char* what;
    QByteArray bytes;
  } rows[] = {
      {"negative length", QByteArray::fromHex("ffffffffffffff00") + QByteArray(8, 'x')},
      {"length above the cap", QByteArray::fromHex("0000000040000000") + QByteArray(64, 'x')},
      {"body with bytes left over", trailing},
      {"truncated frame, then another", good.left(good.size() - 6) + good},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // SetUp has already started an executor for the first row. Each row ends its connection, so
    // the others need a new peer and process.
    if (!first) {
      peer = std::make_unique<BridgePeer>(g_user);
      peer->startExecutor();
      ASSERT_TRUE(peer->accept());
    }
    first = false;
    peer->sendRaw(row.bytes);
    EXPECT_TRUE(peer->closed(kPatienceMs));
    // A protocol error is not reported through the exit status, just like a refused command line.
    EXPECT_EQ(peer->exitStatus(), 0);
  }
}

TEST_F(Executor, ExitClosesTheConnectionAndEndsTheProcessWithZero) {
  // The device is left open on purpose: the exit must end the process without a close before it.
  open("test:0");
  peer->send(request("vodo_exit"));
  EXPECT_TRUE(peer->closed(kPatienceMs));
  EXPECT_EQ(peer->exitStatus(), 0);
  EXPECT_TRUE(logged(peer->pid(), "[DEBUG] sane app exit"));
  EXPECT_TRUE(logged(peer->pid(), "[INFO] Socket disconnected"));
  // The exit request has its own way out of the process, so the message of the other must not
  // appear.
  EXPECT_FALSE(logged(peer->pid(), "saneapp stop"));
}

TEST_F(Executor, UsesAPrivateConfigurationThatListsOnlyItsBackend) {
  const std::string dir = g_user.home + "/.config/vodo-apptest/";
  // The exact text, with no newline and no other backend, keeps the library from loading anything
  // but "test".
  EXPECT_EQ(read_file(dir + "dll.conf"), "test");
  EXPECT_EQ(read_file(dir + "test.conf"), read_file("/etc/sane.d/test.conf"));
  // An existing private copy is kept.
  write_file(dir + "test.conf", testConf({{"number_of_devices", "1"}}));
  // The running executor has already prepared its configuration, so a new process is needed to see
  // whether the changed copy is kept.
  peer = std::make_unique<BridgePeer>(g_user);
  peer->startExecutor();
  ASSERT_TRUE(peer->accept());
  const Message r = peer->call(request("vodo_get_devices", {{key::LOCAL_ONLY, 0}}));
  // One device and not the usual two shows that the copy was read and not overwritten from /etc.
  EXPECT_EQ(r.value(key::DEVICE_LIST).toStringList().size(), 1);
  // The copy outlives the test, and ListsDevicesAsTheLibraryDoes needs two devices, so the
  // system's text is put back.
  write_file(dir + "test.conf", read_file("/etc/sane.d/test.conf"));
  EXPECT_TRUE(logged(peer->pid(), "[DEBUG] get appName : test"));
}

}  // namespace

// Installs the bridge, makes the test user and starts libsane for the direct route.
class BridgeEnvironment : public ::testing::Environment {
 public:
  // The sandbox is checked first because the rest installs programs, adds a user and writes under
  // /etc. The configuration must be in place before an executor starts, since that is what its
  // private copy is made from. libsane in this process is given the same text, so differences in
  // the answers come from the bridge.
  void SetUp() override {
    ASSERT_TRUE(velm::test::in_sandbox());
    installBridge();
    g_user = ensureUser("scan-tester", "/home/scan-tester");
    const std::string conf = testConf({{"enable-test-options", "true"}});
    write_file("/etc/sane.d/test.conf", conf);
    initDirectSane("/tmp/direct-sane", conf);
  }
  // Ends libsane for this process after the last test, when the direct handles have been closed.
  void TearDown() override { sane_exit(); }
};

// Outside the unnamed namespace so that the start-up tests, a separate source file, can link to
// it. It returns a reference to the account set up above, so both files test as the same user.
const Account& bridgeUser() { return g_user; }

}  // namespace bridge_test

int main(int argc, char** argv) {
  // Constructed before the tests run and alive until they have finished.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bridge_test::BridgeEnvironment);
  // The environment's SetUp runs in here, ahead of the first test. GoogleTest owns the environment
  // object once it is registered, so it is not deleted here.
  return RUN_ALL_TESTS();
}
