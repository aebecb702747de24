#include "envbuild/envimport/env_import.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/fs/private_dir.h"
#include "common/fs/remove_tree.h"
#include "common/json/json.h"
#include "common/process/child.h"
#include "common/process/spawn.h"
#include "common/utils/environment_registry.h"

namespace velm {
namespace {

using files::Fd;

// Runs a tool with the caller's standard streams; its exit status, or -1 when it cannot start.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = "") {
  std::cout.flush();
  try {
    process::SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    return process::wait_for(process::spawn(options));
  } catch (const std::system_error& e) {
    std::cerr << argv.front() << ": " << e.what() << "\n";
    return -1;
  }
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void say_where(const std::string& archive) {
  std::cout << "压缩包保留在: " << archive << std::endl;
}

[[noreturn]] void refuse(const std::string& message, const std::string& archive,
                         const ErrorEntry& entry = VelmErrors::IMPORT_UNPACK_ERROR) {
  std::cout << message << std::endl;
  say_where(archive);
  throw VelmError(entry);
}

// The member name as tar extracts it: leading "/" and "./" dropped.
std::string member_name(const char* raw) {
  std::string_view name = raw ? raw : "";
  for (;;) {
    if (name.starts_with('/')) {
      name.remove_prefix(1);
    } else if (name.starts_with("./")) {
      name.remove_prefix(2);
    } else {
      break;
    }
  }
  return std::string(name == "." ? "" : name);
}

bool inside_top(const std::string& name, const std::string& top) {
  if (name.empty()) return true;  // the archive's own "./"
  if (name != top && !name.starts_with(top + "/")) return false;
  for (const std::string& part : files::components(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
  return block == 0 ? n : (n + block - 1) / block * block;
}

struct Space {
  std::uint64_t bytes;  // what every user may still write: the build's measure
  std::uint64_t inodes;
  std::uint64_t block;
};

Space free_space(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) files::throw_errno("statvfs " + dir);
  return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
          // A file system without an inode count (btrfs says 0 of 0) has no such limit.
          st.f_files == 0 ? UINT64_MAX : static_cast<std::uint64_t>(st.f_favail),
          static_cast<std::uint64_t>(st.f_frsize)};
}

// A fresh directory beside the root, on its file system, removed with all it holds at the end.
class Staging {
 public:
  explicit Staging(const std::string& beside) {
    const std::string dir = files::dirname(beside);
    parent_ = dir.empty() ? "." : dir;
    std::string templ = (parent_ == "/" ? "" : parent_) + "/.velm-import-XXXXXX";
    if (!::mkdtemp(templ.data()))
      files::throw_errno("cannot make a staging directory in " + parent_);
    path_ = templ;
  }
  ~Staging() {
    Fd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) files::remove_tree(parent.get(), std::filesystem::path(path_).filename());
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string parent_;
  std::string path_;
};

// The first entry of `dir` other than `expected`; absent when there is none.
std::optional<std::string> stray_entry(const std::string& dir, const std::string& expected) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) files::throw_errno("cannot read " + dir);
  std::optional<std::string> stray;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == expected) continue;
    stray = name;
    break;
  }
  ::closedir(d);
  return stray;
}

// The first of the root's top-level program and library directories that is not a link into
// its usr, as merged usr lays them out; absent when there is none. An environment's container
// mounts only usr, var, etc, opt and root of its base and links bin, sbin and lib into usr, so
// the content of a real bin/ there would never be seen.
std::optional<std::string> unmerged_entry(const std::string& root) {
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const std::string at = root + "/" + name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;  // absent: nothing to hide
    if (!S_ISLNK(st.st_mode)) return name;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(at, ec).string();
    if (ec) return name;
    target = files::tidy(target);
    if (target.starts_with('/')) target.erase(0, 1);
    if (target != std::string("usr/") + name) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

ArchiveSummary summarize_archive(const std::string& archive, const std::string& top,
                                 std::uint64_t block) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                  &archive_read_free);
  if (!a) throw std::runtime_error("cannot allocate an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const auto reason = [&a] {
    const char* text = archive_error_string(a.get());
    return std::string(text ? text : "unreadable archive");
  };
  if (archive_read_open_filename(a.get(), archive.c_str(), 65536) != ARCHIVE_OK) {
    throw std::runtime_error(reason());
  }
  ArchiveSummary summary;
  std::set<std::string> device_names;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const std::string name = member_name(archive_entry_pathname(entry));
    if (!summary.stray && !inside_top(name, top)) summary.stray = name;
    const char* raw = archive_entry_pathname(entry);
    if (const char* link = archive_entry_hardlink(entry)) {
      if (device_names.count(member_name(link))) {
        summary.devices.push_back(name);
        summary.device_members.emplace_back(raw ? raw : "");
      }
      continue;  // the same inode again
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) {
      device_names.insert(name);
      summary.devices.push_back(name);
      summary.device_members.emplace_back(raw ? raw : "");
      continue;
    }
    ++summary.entries;
    if (type == AE_IFREG) {
      summary.bytes += round_up(static_cast<std::uint64_t>(archive_entry_size(entry)), block);
    } else if (type == AE_IFDIR) {
      summary.bytes += block;
    } else if (type == AE_IFLNK) {
      // A short target lives in the inode itself.
      const char* target = archive_entry_symlink(entry);
      if (target && std::string_view(target).size() >= 60) summary.bytes += block;
    }
    // Skipping reads the data through: the stream is decompressed once, as far as it goes.
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) throw std::runtime_error(reason());
  }
  if (r != ARCHIVE_EOF) throw std::runtime_error(reason());
  return summary;
}

EnvImport::EnvImport(const std::vector<std::string>& args) {
  if (args.size() < 2) throw VelmError(ARGS_ERROR);
  tar_path = args[1];
  env = args[0];
  struct stat st {};
  if (::stat(tar_path.c_str(), &st) != 0) throw VelmError(TAR_NOT_FOUND_ERROR);
  if (!tar_path.ends_with(".tar.gz")) throw VelmError(ARGS_ERROR);
  if (env != "e7u1") throw VelmError(UNSUPPORTED_RELEASE);

  const std::size_t slash = tar_path.rfind('/');
  const std::string name = slash == std::string::npos ? tar_path : tar_path.substr(slash + 1);
  stem_ = name.substr(0, name.find('.'));
  // A directory named x.tar.gz, or a name like ".tar.gz" that gives no root of its own.
  if (!S_ISREG(st.st_mode) || stem_.empty()) throw VelmError(ARGS_ERROR);

  save_path = get_config_text(VELM_JSON, "save-path").value_or("/var/");
  path = save_path + name;
  root_ = save_path + stem_;
  user_config.assign(USER_CONFIG.begin(), USER_CONFIG.end());
  // "lib.tar.gz" must not register /var/lib, nor an import land on an environment in use.
  struct stat existing {};
  if (::lstat(root_.c_str(), &existing) == 0) {
    say_where(tar_path);
    throw VelmError(ALREADY_EXISTS);
  }

  unpack();
  copy_user_config();
}

void EnvImport::unpack() {
  if (!same_file(tar_path, path) && run_tool({"mv", "--", tar_path, path}) != 0) {
    std::cout << "压缩包移动失败: " << tar_path << std::endl;
    say_where(tar_path);
    throw VelmError(IMPORT_UNPACK_ERROR);
  }
  const std::string archive = std::filesystem::absolute(path).string();
  const std::string shown_dir = files::dirname(root_).empty() ? "." : files::dirname(root_);

  // What the extraction would take, known before it writes anything.
  const Space before = free_space(shown_dir);
  ArchiveSummary summary;
  try {
    summary = summarize_archive(archive, stem_, before.block);
  } catch (const std::exception& e) {
    refuse("压缩包解包失败: " + path + ": " + e.what(), path);
  }
  if (summary.stray) refuse("压缩包中有 " + stem_ + "/ 以外的内容: " + *summary.stray, path);
  // The build's rule: the room must be more than what is needed, never all of it.
  if (before.bytes <= summary.bytes || before.inodes <= summary.entries) {
    refuse(
        "存储空间不足: 解包需要 " + human_size(summary.bytes) + " (" +
            std::to_string(summary.entries) + " 个文件), " + save_path + " 只有 " +
            human_size(before.bytes) +
            (before.inodes == UINT64_MAX ? "" : " (" + std::to_string(before.inodes) + " 个文件)") +
            " 可用",
        path, INSUFFICIENT_SPACE);
  }

  // Extracted in a staging directory of its own, not in the save directory: a member such as
  // spool/cron/crontabs/root would otherwise land in /var itself.
  Staging staging(root_);
  // A container gets the host's /dev: the archive's device nodes would only be a way to the
  // host's disks and memory.
  std::vector<std::string> argv{"tar", "-x", "-v", "-p", "--numeric-owner", "-f", archive};
  if (!summary.devices.empty()) {
    argv.insert(argv.end(), {"--anchored", "--no-wildcards", "--no-wildcards-match-slash"});
  }
  bool out_of_space = false;
  int status = -1;
  {
    // tar matches a member as the archive spells it, before it drops a leading "/" or "./".
    for (const std::string& raw : summary.device_members) argv.push_back("--exclude=" + raw);
    std::cout.flush();
    try {
      process::SpawnOptions options;
      options.argv = argv;
      options.cwd = staging.path();
      process::Child tar(options);
      // Whatever else writes there meanwhile: tar stops once the room is gone, rather than
      // filling the file system to its last block.
      for (;;) {
        if (auto done = tar.try_wait()) {
          status = *done;
          break;
        }
        const Space now = free_space(shown_dir);
        if (now.bytes == 0 || now.inodes == 0) {
          out_of_space = true;
          tar.send_signal(SIGKILL);
          status = tar.wait();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } catch (const std::system_error& e) {
      std::cerr << "tar: " << e.what() << "\n";
    }
  }
  const Space after = free_space(shown_dir);
  if (status != 0 && (out_of_space || after.bytes == 0 || after.inodes == 0)) {
    refuse("存储空间不足: 解包时 " + save_path + " 的可用空间用完 (解包需要 " +
               human_size(summary.bytes) + ", 开始时有 " + human_size(before.bytes) +
               " 可用), 已删除解包的内容",
           path, INSUFFICIENT_SPACE);
  }
  if (status != 0) refuse("压缩包解包失败: " + path, path);
  if (!summary.devices.empty()) {
    std::string names;
    for (std::size_t i = 0; i < summary.devices.size() && i < 10; ++i) {
      names += (i ? ", " : "") + summary.devices[i];
    }
    if (summary.devices.size() > 10) names += " 等";
    std::cout << "未解包 " << summary.devices.size()
              << " 个设备文件 (容器使用主机的 /dev): " << names << std::endl;
  }
  if (auto stray = stray_entry(staging.path(), stem_)) {
    refuse("压缩包中有 " + stem_ + "/ 以外的内容: " + *stray, path);
  }
  const std::string top = staging.path() + "/" + stem_;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    refuse("压缩包中没有目录 " + stem_ + "/", path);
  }
  if (auto entry = unmerged_entry(top)) {
    refuse("根目录不是 merged-usr 布局: " + stem_ + "/" + *entry + " 不是指向 usr/" + *entry +
               " 的链接, 容器中看不到其中的文件。请先转换该根目录再打包: 在其中安装 usrmerge "
               "(chroot <根目录> apt-get install usrmerge), 或在其中运行 "
               "/usr/lib/usrmerge/convert-usrmerge",
           path);
  }
  // The archive's own mode for its top directory would open the root to every user.
  files::make_private_dir(top);
  if (::renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, root_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      say_where(path);
      throw VelmError(ALREADY_EXISTS);
    }
    refuse("无法放置解包的目录 " + root_ + ": " +
               std::error_code(errno, std::generic_category()).message(),
           path);
  }
  say_where(path);
}

void EnvImport::copy_user_config() {
  copy_account_files(user_config, root_,
                     [](const std::string& line) { std::cout << line << std::endl; });
  register_environment(env, root_);
}

}  // namespace velm
