// What a removal leaves in the environment's upper layer besides the purge: the whiteouts of the
// package's files and the backups of its desktop entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/text/utf8.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

using files::Fd;

// The record's texts of `list` below `prefix`, as file names relative to it.
std::vector<std::string> below(const Json& list, const std::string& prefix) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (!entry.is_string()) continue;
    const std::string path = utf8::fsencode(entry.get<std::string>());
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      out.push_back(path.substr(prefix.size()));
    }
  }
  return out;
}

// The kind of `rel` in the upper layer, no link on the way followed.
std::optional<struct stat> upper_entry(int upperfd, const std::string& rel) {
  const auto entry = files::locate_in_root(upperfd, rel, files::Links::kRefuse);
  struct stat st {};
  if (!entry || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

bool is_whiteout(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 0 && minor(st.st_rdev) == 0;
}

}  // namespace

void Remove::clear_upper_layer() {
  if (upgrade) return;  // a migration's environment is kept as it is
  const std::string env_path = conf_text("path");
  if (env_path.empty()) return;
  Fd upper(::open((env_path + "/upper").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd merge(::open((env_path + "/merge").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!upper || !merge) return;

  // Everything goes through the merged view, so the overlay's own caches stay true. A whiteout
  // there stands for a file of the package that the host's copy had covered while the purge ran;
  // a file made and deleted in its place takes the whiteout away once nothing below is left to
  // hide, and otherwise leaves it as it was.
  auto through_merge = [&](const std::string& rel, bool make_first) {
    const auto entry = files::locate_in_root(merge.get(), rel, files::Links::kRefuse);
    if (!entry) return;
    if (make_first) {
      Fd made(::openat(entry->dir.get(), entry->name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!made) return;  // something stands there now: it stays
    }
    if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT) {
      job_log.error("清理环境文件失败: " + env_path + "/merge/" + rel + ": " +
                    std::strerror(errno));
    }
  };
  for (const std::string& rel : below(conf_value("container_file"), env_path + "/upper/")) {
    const auto st = upper_entry(upper.get(), rel);
    if (st && is_whiteout(*st)) through_merge(rel, true);
  }
  // The environment's own copies of the package's desktop entries, which the export kept.
  for (const std::string& rel : below(conf_value("file"), env_path + "/merge/")) {
    if (!rel.ends_with(".bak")) continue;
    const auto st = upper_entry(upper.get(), rel);
    if (st && S_ISREG(st->st_mode)) through_merge(rel, false);
  }
}

}  // namespace velm
