/*
 * Shares image memory between two processes through a memfd. One side calls create, which sizes,
 * seals and maps it writable; the other passes the received descriptor to map, which checks it and
 * maps it read-only. Both drop any earlier mapping first and record the base and sizes only on
 * success.
 */
#include "scanner-bridge/common/read_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vodo {

namespace {
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
}

ReadSlots::~ReadSlots() { unmap(); }

void ReadSlots::unmap() {
  if (base_) munmap(base_, size_t(count_) * size_t(bytes_));
  base_ = nullptr;
  count_ = bytes_ = 0;
}

bool ReadSlots::acceptable(int count, int bytes) {
  return count > 0 && count <= kMaxReadSlotCount && bytes > 0 &&
         size_t(count) * size_t(bytes) <= kMaxReadSlotsSize;
}

bool ReadSlots::create(int count, int bytes, int* fd) {
  unmap();
  if (!acceptable(count, bytes)) return false;
  const size_t size = size_t(count) * size_t(bytes);
  const int memory = memfd_create("vodo-read-slots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0) return false;
  void* base = MAP_FAILED;
  // The size must be set first: once F_SEAL_GROW is on, ftruncate could no longer enlarge the
  // empty file.
  if (ftruncate(memory, off_t(size)) == 0 && fcntl(memory, F_ADD_SEALS, kSeals) == 0) {
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  }
  if (base == MAP_FAILED) {
    close(memory);
    return false;
  }
  base_ = static_cast<char*>(base);
  count_ = count;
  bytes_ = bytes;
  *fd = memory;
  return true;
}

bool ReadSlots::map(int fd, int count, int bytes) {
  unmap();
  if (fd < 0) return false;
  const size_t size = size_t(count) * size_t(bytes);
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
  void* base = MAP_FAILED;
  // acceptable runs first, so a size computed from a negative or huge count never reaches the
  // comparison or mmap.
  if (acceptable(count, bytes) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size >= off_t(size) && seals >= 0 && (seals & F_SEAL_SHRINK) != 0) {
    base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (base == MAP_FAILED) return false;
  base_ = static_cast<char*>(base);
  count_ = count;
  bytes_ = bytes;
  return true;
}

}  // namespace vodo
