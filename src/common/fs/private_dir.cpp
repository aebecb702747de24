/*
 * Brings a directory to root-only access: the path variant creates what is missing, opens the
 * result and hands the descriptor to the other, which checks type, owner and mode and changes only
 * what differs.
 */
#include "common/fs/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fs/fd.h"

namespace velm::files {

void make_private(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("cannot inspect " + shown);
  if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, shown + " is not a directory");
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) {
    throw_errno("cannot give " + shown + " to root");
  }
  // The mask takes in setuid, setgid and sticky, so a directory with mode 02700 is reset too.
  if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(fd, kPrivateDirMode) != 0) {
    throw_errno("cannot make " + shown + " private");
  }
}

void make_private_dir(const std::string& path) {
  const std::filesystem::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    std::filesystem::create_directories(p.parent_path());
  }
  // Made private from the start: no moment in which another user could open it.
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    throw_errno("cannot create " + path);
  }
  // An EEXIST above may have come from a file or a link, which these flags refuse.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_errno("cannot open " + path);
  make_private(fd.get(), path);
}

}  // namespace velm::files
