// The captured runners, the guarded tree removal and the single-file copy of ShellUtils.
#include "common/utils/shell_utils.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/process/run.h"
#include "common/process/shell_quote.h"
#include "common/text/lines.h"

namespace velm {
namespace {

using files::Fd;

// ---------------------------------------------------------------- captured runners

std::pair<int, std::string> capture(const std::string& command) {
  process::RunResult r = process::run({"/bin/sh", "-c", command});
  // CR LF and a lone CR both become LF; then one trailing LF goes. The bytes stay as they are:
  // output that is not UTF-8 must never cost the caller the status.
  std::string out = text::to_lf(r.output);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {r.status, std::move(out)};
}

// ---------------------------------------------------------------- tree removal

// ---------------------------------------------------------------- copy

void copy_swallowing(const fs::path& file, const fs::path& target) {
  std::error_code ec;
  const fs::path dest = fs::is_directory(target, ec) ? target / file.filename() : target;
  Fd src(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string dir = files::dirname(dest.string());
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return;
  const std::string name = dest.filename().string();
  struct stat existing {};
  if (::fstatat(dirfd.get(), name.c_str(), &existing, 0) == 0 && existing.st_dev == st.st_dev &&
      existing.st_ino == st.st_ino) {
    return;  // onto itself: nothing to do, and the source must stay whole
  }
  try {
    files::copy_into(src.get(), st.st_mode, dirfd.get(), name);
  } catch (const std::system_error&) {
    // The caller learns nothing of a failed copy; the target is as it was.
  }
}

}  // namespace

std::string ShellUtils::run_command(const std::string& command) { return capture(command).second; }

int ShellUtils::run_command_status(const std::string& command) { return capture(command).first; }

std::pair<int, std::string> ShellUtils::run_command_status_output(const std::string& command) {
  return capture(command);
}

void ShellUtils::remove_dir(const fs::path& dir) {
  // Trailing separators, repeated separators and "." components go before any test, so that
  // "link/" names the link and not the directory behind it.
  const std::string path = files::tidy(dir.string());
  if (files::components(path).size() < 3) return;
  // What the path really names: its ".." and the links before them are the kernel's, and the
  // count holds for that too.
  const std::optional<std::string> real = files::physical_path_as_spelled(path);
  if (!real || files::components(*real).size() < 3 || files::is_mount_point(*real)) return;
  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const std::string parent = files::dirname(*real);
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd) {
      const files::Removal removal =
          files::remove_tree(parent_fd.get(), fs::path(*real).filename().string());
      // With a mount or a busy entry kept inside, rm must not run: --one-file-system does not see
      // bind mounts of the same file system and would empty them.
      if (removal.complete() || removal.kept_mount()) return;
    }
  }
  run_command("rm -rf --one-file-system -- " + process::shell_quote(*real));
}

void ShellUtils::copy_file(const fs::path& file, const fs::path& target) {
  const std::string dir = files::dirname(target.string());
  if (dir.empty()) {
    throw fs::filesystem_error("cannot create the directory of the target", target,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::create_directories(dir);
  copy_swallowing(file, target);
}

void ShellUtils::make_fresh_dir(const fs::path& dir) {
  const std::string path = files::tidy(dir.string());
  if (files::components(path).size() < 3) {
    throw std::invalid_argument("refusing to replace " + path);
  }
  const fs::path p(path);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          ::chmod(path.c_str(), 0755) != 0) {
        files::throw_errno("cannot make " + path);
      }
      return;
    }
    if (errno != EEXIST) files::throw_errno("cannot make " + path);
    // What stands there is never reused; only what is ours goes.
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) {
      if (errno == ENOENT) continue;
      files::throw_errno("cannot inspect " + path);
    }
    if (there.st_uid != ::geteuid()) {
      throw std::system_error(
          EEXIST, std::generic_category(),
          path + " belongs to uid " + std::to_string(there.st_uid) + "; not touched");
    }
    const std::string aside = fmt::format("{}/.{}.old-{}-{}", p.parent_path().string(),
                                          p.filename().string(), ::getpid(), attempt);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      files::throw_errno("cannot move " + path + " aside");
    }
    remove_dir(aside);
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot make " + path);
}

}  // namespace velm
