// Compatibility shortcuts: the listed desktop entries copied onto every user's desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/text/lines.h"
#include "upgrade/upgrade/upgrade.h"

namespace velm {
namespace {

using files::Fd;

constexpr const char* kHome = "/home";

// The result ends in "/", so callers can append a name directly, and files::relative_to gets the
// same base in copy_desktop_to_home. On an ostree host the directory lies below BASE_VELM_PATH
// instead of the root.
std::string applications_dir(bool ostree) {
  return (ostree ? std::string(PathManager::BASE_VELM_PATH) : std::string()) +
         PathManager::APPLICATIONS_PATH + "/";
}

// `content` as `name` in the desktop directory `desktop` (below a directory of /home): a new
// file, 0755 and the directory owner's, renamed over whatever stood there. A desktop that is
// no directory or is a link (swapped since it was listed) receives nothing.
void place_shortcut(const std::string& desktop, const std::string& name,
                    const std::string& content) {
  const std::string shown = desktop + "/" + name;
  // /home/<user> itself is root's to make; the desktop inside is the user's.
  Fd home(::open(files::dirname(desktop).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) files::throw_errno("cannot open " + files::dirname(desktop));
  const std::string leaf = files::components(desktop).back();
  // O_NOFOLLOW guards the last path component only, so the desktop is looked up by its single name
  // from the already open parent. Everything after this works through `dir`, and a later swap of
  // the path changes nothing.
  Fd dir(::openat(home.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) files::throw_errno("cannot open " + desktop);
  struct stat owner {};
  // Read from the open descriptor, so the ids belong to the very directory that receives the file.
  if (::fstat(dir.get(), &owner) != 0) files::throw_errno("cannot read " + desktop);
  std::string tmp;
  // The temporary file sits in the target directory, which keeps the rename within one filesystem.
  // It stays 0600 until its content is complete.
  Fd file = files::create_temp(dir.get(), name, 0600, tmp, shown);
  try {
    files::write_all(file.get(), content, shown);
    // Executable so that the desktop trusts it; writable by its owner only.
    if (::fchmod(file.get(), 0755) != 0 || ::fchown(file.get(), owner.st_uid, owner.st_gid) != 0) {
      files::throw_errno("cannot set the owner and mode of " + shown);
    }
    // A rename replaces a link standing at `name` itself; writing to the name would have followed
    // it.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
      files::throw_errno("cannot rename into " + shown);
    }
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    // copy_desktop_to_home catches the system_error per desktop, so one user's failure does not
    // stop the others.
    throw;
  }
}

}  // namespace

// Lists the real desktop directories of all users. A user with both /home/a/Desktop and /home/a/桌面
// contributes both paths.
std::vector<std::string> Upgrade::get_user_desktop_path() const {
  Fd home(::open(kHome, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> users;
  if (!home || !files::read_dir_names(home.get(), users)) files::throw_errno("cannot list /home");
  std::vector<std::string> out;
  for (const std::string& user : users) {
    struct stat st {};
    // Flag 0 follows links, so a home that is a link to a directory counts; the lstat below does
    // not, so a linked desktop is passed over.
    if (::fstatat(home.get(), user.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const char* desktop : {"Desktop", "桌面"}) {
      const std::string path = std::string(kHome) + "/" + user + "/" + desktop;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(path);
    }
  }
  return out;
}

// The desktops are listed once and reused for every name. `left_out` grows by one for each entry
// that could not be read or placed on every desktop, however many desktops failed.
void Upgrade::read_compat_desktops() {
  const std::vector<std::string> home_desktops = get_user_desktop_path();
  const std::string applications = applications_dir(is_ostree());
  log->info("处理桌面兼容desktop文件" + compat_desktops);
  const std::optional<std::string> list = read_old_root_file(UPGRADE_COMPAT_DESKTOP_PATH);
  // nullopt stands for ENOENT alone, so the code is passed explicitly and does not depend on what
  // errno holds by now.
  if (!list) files::throw_errno(ENOENT, "cannot open " + compat_desktops);
  for (const std::string& line : text::split_newlines(*list)) {
    const std::string name = text::strip(line);
    if (name.empty()) continue;
    bool climbs = false;
    // Whole components are compared: "a/../b.desktop" is refused, while "a..b.desktop" passes.
    for (const std::string& part : files::components(name)) climbs = climbs || part == "..";
    // "../../../etc/shadow" would reach every desktop; "sub/" names no file.
    if (climbs || name.ends_with('/')) {
      log->warning("兼容桌面文件名无效, 跳过: " + name);
      continue;
    }
    if (!copy_desktop_to_home(applications + name, home_desktops)) ++left_out;
  }
}

// Reads the source once, then writes it to each desktop. An unreadable source is logged and
// returns false before any desktop is touched.
bool Upgrade::copy_desktop_to_home(const std::string& desktop,
                                   const std::vector<std::string>& home_desktops) {
  const std::string applications = applications_dir(is_ostree());
  const std::optional<std::string> rel = files::relative_to(applications, desktop);
  Fd src;
  if (!rel || rel->empty()) {
    // No system call failed here, so errno is set by hand for the strerror in the shared log line
    // below.
    errno = EXDEV;
  } else if (Fd dir(::open(applications.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); dir) {
    // O_NONBLOCK keeps the open from waiting for a writer if the entry is a FIFO; the fstat below
    // then turns away anything but a regular file.
    src = files::open_in_root(dir.get(), *rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
  }
  struct stat st {};
  if (src && (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    // Closing may change errno, so the reset comes before the assignment.
    src.reset();
    errno = EINVAL;
  }
  if (!src) {
    log->error("兼容桌面文件" + desktop + "无法读取: " + std::strerror(errno));
    return false;
  }
  const std::string content = files::read_all(src.get(), desktop);
  // Only the last component is kept: "sub/a.desktop" arrives on the desktop as "a.desktop".
  const std::string name = files::components(desktop).back();
  bool placed_all = true;
  for (const std::string& home_desktop : home_desktops) {
    try {
      place_shortcut(home_desktop, name, content);
    } catch (const std::system_error& e) {
      log->error("复制兼容桌面文件到" + home_desktop + "失败: " + e.what());
      placed_all = false;
    }
  }
  return placed_all;
}

}  // namespace velm
