#include "common/deb/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/fs/fd.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"

namespace velm::deb {
namespace {

constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kDpkgUpdates = "/var/lib/dpkg/updates";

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

// The status file mapped read-only: reading its ~800 KB into a fresh buffer (zeroed, then
// copied) costs several times the search, and this runs at every job's start. dpkg replaces the
// file by a rename, so the mapping keeps the file as it was opened. The search reads every page,
// so they are mapped in one go: a fault per page took a third of a run's page faults.
class StatusMap {
 public:
  explicit StatusMap(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    ok_ = true;
    if (st.st_size == 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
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

FieldAnswer ask_dpkg_query(const std::string& name, const std::string& field) {
  const process::RunResult r =
      process::run({"dpkg-query", "-W", "-f=${" + field + "}", name}, {.merge_stderr = false});
  return {r.status, r.output};
}

}  // namespace

std::optional<std::string> status_field(std::string_view status, std::string_view name,
                                        std::string_view field) {
  const std::string package = "Package: " + std::string(name) + "\n";
  const std::string key = "\n" + std::string(field) + ": ";
  std::optional<std::string> found;
  for (std::size_t at = status.find(package); at != std::string_view::npos;
       at = status.find(package, at + 1)) {
    if (at != 0 && status[at - 1] != '\n') continue;
    std::size_t end = status.find("\n\n", at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view stanza = status.substr(at, end - at);
    std::string value;
    if (const std::size_t s = stanza.find(key); s != std::string_view::npos) {
      const std::size_t begin = s + key.size();
      const std::size_t nl = stanza.find('\n', begin);
      value = std::string(stanza.substr(begin, nl == std::string_view::npos ? nl : nl - begin));
    }
    found = found.value_or("") + value;
  }
  return found;
}

FieldAnswer query_field(const std::string& name, const std::string& field) {
  // Patterns, architecture qualifiers and another database are dpkg-query's to read.
  if (!process::is_debian_package_name(name) || std::getenv("DPKG_ADMINDIR") || updates_pending()) {
    return ask_dpkg_query(name, field);
  }
  files::Fd fd(::open(kDpkgStatus, O_RDONLY | O_CLOEXEC));
  if (!fd) return ask_dpkg_query(name, field);
  const StatusMap map(fd.get());
  if (!map.ok()) return ask_dpkg_query(name, field);
  const std::string_view file = map.text();
  const auto statuses = status_field(file, name, "Status");
  if (!statuses) return {1, ""};
  // Stanzas of installed packages are listed as dpkg-query lists them; the others (half
  // installed, configuration files only) are left to it.
  constexpr std::string_view kInstalled = "install ok installed";
  bool installed = !statuses->empty() && statuses->size() % kInstalled.size() == 0;
  for (std::size_t i = 0; installed && i < statuses->size(); i += kInstalled.size()) {
    installed = std::string_view(*statuses).substr(i, kInstalled.size()) == kInstalled;
  }
  if (!installed) return ask_dpkg_query(name, field);
  // Every start asks for crun's Status: the walk just made answers it.
  if (field == "Status") return {0, *statuses};
  return {0, status_field(file, name, field).value_or("")};
}

}  // namespace velm::deb
