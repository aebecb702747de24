// Container::container_installed: dpkg's answer without a dpkg-query start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/container/container.h"
#include "common/fs/fd.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"

namespace velm {
namespace {

constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kDpkgUpdates = "/var/lib/dpkg/updates";
constexpr std::string_view kInstalled = "install ok installed";

// dpkg keeps interrupted changes in its updates directory until it folds them into the status
// file; only dpkg-query reads them the way dpkg does.
bool updates_pending() {
  DIR* dir = ::opendir(kDpkgUpdates);
  if (!dir) return false;
  bool pending = false;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      pending = true;
      break;
    }
  }
  ::closedir(dir);
  return pending;
}

// The Status values of every stanza of `name` (one per architecture), run together as
// dpkg-query -W -f='${Status}' prints them; absent when no stanza names the package.
std::optional<std::string> statuses(std::string_view file, std::string_view name) {
  const std::string field = "Package: " + std::string(name) + "\n";
  std::optional<std::string> found;
  for (std::size_t at = file.find(field); at != std::string_view::npos;
       at = file.find(field, at + 1)) {
    if (at != 0 && file[at - 1] != '\n') continue;
    std::size_t end = file.find("\n\n", at);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view stanza = file.substr(at, end - at);
    std::string value;
    if (const std::size_t s = stanza.find("\nStatus: "); s != std::string_view::npos) {
      const std::size_t begin = s + 9;
      const std::size_t nl = stanza.find('\n', begin);
      value = std::string(stanza.substr(begin, nl == std::string_view::npos ? nl : nl - begin));
    }
    found = found.value_or("") + value;
  }
  return found;
}

// The status file mapped read-only: reading its ~800 KB into a fresh buffer (zeroed, then
// copied) cost several times the search, and this runs at every job's start. dpkg replaces the
// file by a rename, so the mapping keeps the file as it was opened.
class StatusMap {
 public:
  explicit StatusMap(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    ok_ = true;
    if (st.st_size == 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      ok_ = false;
    }
  }
  ~StatusMap() {
    if (data_) ::munmap(data_, size_);
  }
  StatusMap(const StatusMap&) = delete;
  StatusMap& operator=(const StatusMap&) = delete;
  bool ok() const { return ok_; }
  std::string_view text() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

bool ask_dpkg_query(const std::string& container) {
  const process::RunResult r = process::run({"dpkg-query", "-W", "-f=${Status}", container});
  if (r.status != 0) return false;
  return r.output.find(kInstalled) != std::string::npos;
}

}  // namespace

bool Container::container_installed(const std::string& container) {
  // Patterns, architecture qualifiers and another database are dpkg-query's to read.
  if (!process::is_debian_package_name(container) || std::getenv("DPKG_ADMINDIR") ||
      updates_pending()) {
    return ask_dpkg_query(container);
  }
  files::Fd fd(::open(kDpkgStatus, O_RDONLY | O_CLOEXEC));
  if (!fd) return ask_dpkg_query(container);
  const StatusMap file(fd.get());
  if (!file.ok()) return ask_dpkg_query(container);
  const auto found = statuses(file.text(), container);
  return found && found->find(kInstalled) != std::string::npos;
}

}  // namespace velm
