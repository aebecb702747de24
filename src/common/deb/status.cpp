#include "common/deb/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/record_file.h"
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

// The answers for Status, kept per status file. dpkg replaces the file by a rename at every
// change of the database, so its device, inode, size and times name one content; searching the
// file at every start cost half a millisecond of each run. Root's file, in root's directory: a
// cache anyone else could have written is not read. The last line marks a whole file.
constexpr const char* kCacheDir = "/var/lib/velm";
constexpr const char* kCacheName = "dpkg-status.cache";
constexpr std::string_view kCacheMagic = "velm-dpkg-status 1 ";
constexpr std::string_view kCacheEnd = "end\n";
constexpr std::size_t kCacheEntries = 64;

struct StatusCache {
  std::string identity;  // the status file's, as the header line holds it
  std::vector<std::pair<std::string, FieldAnswer>> entries;
};

std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

files::Fd open_cache_dir() {
  files::Fd dir(::open(kCacheDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !files::only_root_writes(st)) return {};
  return dir;
}

// Entries "<name>\t<dpkg-query's status> <output>", each on a line of its own.
std::optional<StatusCache> read_cache(int dirfd) {
  files::Fd fd(::openat(dirfd, kCacheName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !files::only_root_writes(st) ||
      st.st_size > 65536) {
    return std::nullopt;
  }
  std::string text;
  try {
    text = files::read_all(fd.get(), kCacheName);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!text.starts_with(kCacheMagic) || !text.ends_with(kCacheEnd)) return std::nullopt;
  text.resize(text.size() - kCacheEnd.size());
  StatusCache cache;
  std::size_t at = text.find('\n');
  if (at == std::string::npos) return std::nullopt;
  cache.identity = text.substr(kCacheMagic.size(), at - kCacheMagic.size());
  for (++at; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    const std::string_view line(text.data() + at, nl - at);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.size() < tab + 3 ||
        (line.substr(tab + 1, 2) != "0 " && line.substr(tab + 1, 2) != "1 ")) {
      return std::nullopt;
    }
    cache.entries.emplace_back(std::string(line.substr(0, tab)),
                               FieldAnswer{line[tab + 1] - '0', std::string(line.substr(tab + 3))});
    at = nl + 1;
  }
  return cache;
}

// A cache that cannot be written costs the next run its search again, nothing else.
void write_cache(int dirfd, const StatusCache& cache) {
  std::string text = std::string(kCacheMagic) + cache.identity + "\n";
  for (const auto& [name, answer] : cache.entries) {
    text += name + "\t" + std::to_string(answer.status) + " " + answer.output + "\n";
  }
  text += kCacheEnd;
  struct stat like {};
  like.st_mode = S_IFREG | 0644;
  try {
    files::replace_file(dirfd, kCacheName, text, &like, false,
                        std::string(kCacheDir) + "/" + kCacheName);
  } catch (const std::exception&) {
  }
}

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
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ask_dpkg_query(name, field);
  const bool cached_field = field == "Status";
  files::Fd cache_dir = cached_field ? open_cache_dir() : files::Fd();
  std::optional<StatusCache> cache;
  if (cache_dir) {
    cache = read_cache(cache_dir.get());
    const std::string identity = identity_of(st);
    if (cache && cache->identity == identity) {
      for (const auto& [known, answer] : cache->entries) {
        if (known == name) return answer;
      }
    } else {
      cache = StatusCache{identity, {}};
    }
  }
  // Answers of the search below alone are kept: dpkg-query's depend on more than the file.
  const auto remember = [&](FieldAnswer answer) {
    if (cache && ::geteuid() == 0) {
      if (cache->entries.size() >= kCacheEntries) cache->entries.erase(cache->entries.begin());
      cache->entries.emplace_back(name, answer);
      write_cache(cache_dir.get(), *cache);
    }
    return answer;
  };
  // Mapped, not read: reading its ~800 KB into a fresh buffer (zeroed, then copied) costs several
  // times the search. The search reads every page, so they are mapped in one go: a fault per page
  // took a third of a run's page faults.
  const files::MappedFile map(fd.get(), static_cast<std::size_t>(st.st_size), true);
  if (map.failed()) return ask_dpkg_query(name, field);
  const std::string_view file = map.bytes();
  const auto statuses = status_field(file, name, "Status");
  if (!statuses) return cached_field ? remember({1, ""}) : FieldAnswer{1, ""};
  // Stanzas of installed packages are listed as dpkg-query lists them; the others (half
  // installed, configuration files only) are left to it.
  constexpr std::string_view kInstalled = "install ok installed";
  bool installed = !statuses->empty() && statuses->size() % kInstalled.size() == 0;
  for (std::size_t i = 0; installed && i < statuses->size(); i += kInstalled.size()) {
    installed = std::string_view(*statuses).substr(i, kInstalled.size()) == kInstalled;
  }
  if (!installed) return ask_dpkg_query(name, field);
  // Every start asks for crun's Status: the walk just made answers it.
  if (cached_field) return remember({0, *statuses});
  return {0, status_field(file, name, field).value_or("")};
}

}  // namespace velm::deb
