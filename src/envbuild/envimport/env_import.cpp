#include "envbuild/envimport/env_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/json/json.h"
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

[[noreturn]] void refuse(const std::string& message, const std::string& archive) {
  std::cout << message << "\n压缩包保留在: " << archive << std::endl;
  throw VelmError(VelmErrors::IMPORT_UNPACK_ERROR);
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
  if (::lstat(root_.c_str(), &existing) == 0) throw VelmError(ALREADY_EXISTS);

  unpack();
  copy_user_config();
}

void EnvImport::unpack() {
  if (!same_file(tar_path, path) && run_tool({"mv", "--", tar_path, path}) != 0) {
    std::cout << "压缩包移动失败: " << tar_path << std::endl;
    throw VelmError(IMPORT_UNPACK_ERROR);
  }
  // Extracted in a staging directory of its own, not in the save directory: a member such as
  // spool/cron/crontabs/root would otherwise land in /var itself.
  const std::string archive = std::filesystem::absolute(path).string();
  Staging staging(root_);
  if (run_tool({"tar", "-x", "-v", "-p", "--numeric-owner", "-f", archive}, staging.path()) != 0) {
    refuse("压缩包解包失败: " + path, path);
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
  if (::renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, root_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw VelmError(ALREADY_EXISTS);
    refuse("无法放置解包的目录 " + root_ + ": " +
               std::error_code(errno, std::generic_category()).message(),
           path);
  }
}

void EnvImport::copy_user_config() {
  copy_account_files(user_config, root_,
                     [](const std::string& line) { std::cout << line << std::endl; });
  register_environment(env, root_);
}

}  // namespace velm
