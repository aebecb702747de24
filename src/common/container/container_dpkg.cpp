// Container::container_installed: dpkg's answer without a dpkg-query start.
#include <dirent.h>
#include <fcntl.h>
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
  std::string file;
  try {
    file = files::read_all(fd.get(), kDpkgStatus);
  } catch (const std::system_error&) {
    return ask_dpkg_query(container);
  }
  const auto found = statuses(file, container);
  return found && found->find(kInstalled) != std::string::npos;
}

}  // namespace velm
