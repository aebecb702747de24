// The backend maps an executor's read slots only when they can never fault the front end.
#include "scanner-bridge/common/read_slots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

using vodo::ReadSlots;

// Four slots of 8192 bytes make 32768 bytes in all, the size that the descriptors in the refusal
// table below are measured against.
constexpr int kCount = 4;
constexpr int kBytes = 8192;

// The size is set before the seals are added, since F_SEAL_GROW would refuse to extend a file that
// is still empty. The caller owns the descriptor until it hands it to map.
int memory(off_t size, int seals) {
  const int fd = memfd_create("slots-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ReadSlots, TheBackendSeesWhatTheExecutorWritesInEachSlot) {
  ReadSlots executor;
  int fd = -1;
  ASSERT_TRUE(executor.create(kCount, kBytes, &fd));
  ReadSlots backend;
  ASSERT_TRUE(backend.map(fd, kCount, kBytes));
  // map takes the descriptor over and closes it even when it succeeds; the mapping does not need
  // it to stay open.
  EXPECT_FALSE(isOpen(fd));
  for (int i = 0; i < kCount; ++i) {
    memset(executor.slot(i), 'a' + i, kBytes);
  }
  for (int i = 0; i < kCount; ++i) {
    // Each slot holds its own letter, slot 2 for example all 'c', so slots that overlapped or were
    // laid out differently on the two sides would show at the first or last byte.
    EXPECT_EQ(backend.slot(i)[0], 'a' + i);
    EXPECT_EQ(backend.slot(i)[kBytes - 1], 'a' + i);
  }
  // The executor cannot take the memory back from under the backend.
  ReadSlots other;
  int second = -1;
  ASSERT_TRUE(other.create(kCount, kBytes, &second));
  EXPECT_NE(ftruncate(second, 0), 0);
  close(second);
}

TEST(ReadSlots, RefusesMemoryThatCouldFaultAndClosesItsDescriptor) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  close(pipeFds[1]);
  // Each row opens its own descriptor while the table is built, and map uses it up. The row that
  // is too small has 32767 bytes, one short of what the slots need.
  const struct {
    const char* what;
    int fd;
    int count, bytes;
    bool mapped;
  } rows[] = {
      {"sealed, of the slots' size", memory(kCount * kBytes, F_SEAL_SHRINK), kCount, kBytes, true},
      {"larger than the slots", memory(2 * kCount * kBytes, F_SEAL_SHRINK), kCount, kBytes, true},
      {"could shrink", memory(kCount * kBytes, F_SEAL_GROW), kCount, kBytes, false},
      {"never sealed", memory(kCount * kBytes, 0), kCount, kBytes, false},
      {"smaller than the slots", memory(kCount * kBytes - 1, F_SEAL_SHRINK), kCount, kBytes, false},
      {"not memory", pipeFds[0], kCount, kBytes, false},
      {"a geometry no executor serves", memory(kBytes, F_SEAL_SHRINK), 0, kBytes, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_GE(row.fd, 0);
    ReadSlots slots;
    EXPECT_EQ(slots.map(row.fd, row.count, row.bytes), row.mapped);
    EXPECT_EQ(slots.mapped(), row.mapped);
    EXPECT_FALSE(isOpen(row.fd));
  }
  ReadSlots none;
  EXPECT_FALSE(none.map(-1, kCount, kBytes));
}

TEST(ReadSlots, AcceptsOnlyOffersWithinBounds) {
  EXPECT_TRUE(ReadSlots::acceptable(vodo::kReadSlotCount, vodo::kReadSlotBytes));
  EXPECT_TRUE(ReadSlots::acceptable(vodo::kMaxReadSlotCount, 1 << 20));
  EXPECT_FALSE(ReadSlots::acceptable(0, 4096));
  EXPECT_FALSE(ReadSlots::acceptable(4, 0));
  // The product of these two is a positive 4096, so a check on the total size alone would let them
  // pass.
  EXPECT_FALSE(ReadSlots::acceptable(-1, -4096));
  EXPECT_FALSE(ReadSlots::acceptable(vodo::kMaxReadSlotCount + 1, 4096));
  EXPECT_FALSE(ReadSlots::acceptable(vodo::kMaxReadSlotCount, (1 << 20) + 1));
}

}  // namespace
