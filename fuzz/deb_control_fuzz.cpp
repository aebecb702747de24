// The .deb control reader: whole archives (ar, then a control.tar plain or gz/xz/zst) through a
// memory file, with the names of their data member (an xz one on two decoder threads), and
// anything else as control text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/deb/control.h"

namespace {

constexpr const char* kFields[] = {"Package",  "Version",     "Depends", "Pre-Depends",
                                   "Provides", "Description", "X-None"};

void read_fields(const velm::deb::Control& control) {
  for (const char* name : kFields) (void)control.field(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    if (bytes.starts_with("!<arch>\n")) {
      static const int fd = ::memfd_create("deb", MFD_CLOEXEC);
      if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) {
        std::abort();
      }
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      try {
        (void)velm::deb::data_paths(path, 2);
      } catch (const velm::deb::Error&) {
      }
      read_fields(velm::deb::Control::read(path));
    } else {
      read_fields(velm::deb::Control::parse(bytes));
    }
  } catch (const velm::deb::Error&) {
  }
  return 0;
}
