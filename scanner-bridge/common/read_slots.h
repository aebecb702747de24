// The shared memory that a device handle's blocking reads are served in: the executor reads the
// image into one of a fixed number of slots and its reply only names the slot, so the image
// never crosses the socket.
#pragma once

#include <stddef.h>

namespace vodo {

// What the backend offers when it opens a device; the executor serves these or none.
inline constexpr int kReadSlotCount = 8;
inline constexpr int kReadSlotBytes = 1 << 20;
// What an executor accepts of an offer.
inline constexpr int kMaxReadSlotCount = 64;
inline constexpr size_t kMaxReadSlotsSize = size_t(64) << 20;

class ReadSlots {
 public:
  ReadSlots() = default;
  ~ReadSlots();
  ReadSlots(const ReadSlots&) = delete;
  ReadSlots& operator=(const ReadSlots&) = delete;

  // True when count slots of bytes each are an offer an executor serves.
  static bool acceptable(int count, int bytes);
  // The executor's side: fresh memory, sealed so that it can never shrink under the backend;
  // *fd is its descriptor, for the caller to pass on and close.
  bool create(int count, int bytes, int* fd);
  // The backend's side: maps the executor's descriptor (and closes it), but only memory that is
  // sealed against shrinking and holds every slot; anything else would fault the front end.
  bool map(int fd, int count, int bytes);

  bool mapped() const { return base_ != nullptr; }
  int count() const { return count_; }
  int bytes() const { return bytes_; }
  char* slot(int index) const { return base_ + size_t(index) * size_t(bytes_); }

 private:
  void unmap();

  char* base_ = nullptr;
  int count_ = 0;
  int bytes_ = 0;
};

}  // namespace vodo
