// The job's preparation of the environment for one package, and the first equipment of "shadow".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "install/install/install.h"

namespace velm {
namespace {

using files::Fd;
using files::Links;

// Host files every environment gets a fresh copy of.
constexpr std::array<const char*, 1> kSharedHostFiles{"/etc/nsswitch.conf"};

// The label pairs and execution-control paths are the fixed ones of "shadow".
const std::vector<std::string> kLabelFiles{
    "/opt/velm-applications/shadow/merge/usr/bin/dpkg.real",
    "/opt/velm-applications/shadow/merge/usr/bin/dpkg",
    "/opt/velm-applications/shadow/merge/usr/bin/systemctl.real",
    "/opt/velm-applications/shadow/merge/usr/bin/systemctl",
    "/opt/velm-applications/shadow/merge/usr/bin/velm-systemctl.py",
};
const std::vector<std::string> kLabelHostFiles{
    "/usr/bin/dpkg",      "/usr/bin/dpkg",      "/usr/bin/systemctl",
    "/usr/bin/systemctl", "/usr/bin/systemctl",
};
const std::vector<std::string> kExectlPaths{
    "/opt/velm-applications/shadow/merge/usr/bin/dpkg",
    "/opt/velm-applications/shadow/merge/usr/bin/dpkg.real",
    "/opt/velm-applications/shadow/upper/usr/bin/dpkg",
    "/opt/velm-applications/shadow/upper/usr/bin/dpkg.real",
    "/opt/velm-applications/shadow/merge/usr/bin/systemctl",
    "/opt/velm-applications/shadow/merge/usr/bin/systemctl.real",
    "/opt/velm-applications/shadow/upper/usr/bin/systemctl",
    "/opt/velm-applications/shadow/upper/usr/bin/systemctl.real",
    "/opt/velm-applications/shadow/upper/usr/bin/velm-systemctl.py",
};

Fd open_root(const std::string& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) files::throw_errno("cannot open " + root);
  return fd;
}

// Copies the host file `source` to `name` in dirfd (permission bits kept), replacing whatever
// stands there without following it.
void copy_host_file(const std::string& source, int dirfd, const std::string& name) {
  Fd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src) files::throw_errno("cannot open " + source);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) files::throw_errno("cannot read " + source);
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, source + " is not a regular file");
  files::copy_into(src.get(), st.st_mode & 07777, dirfd, name);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool has_entry(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void Install::create_container(const std::string& package) {
  log->info("============ 创建容器 ============");
  run_backend().create_container(release_path.value_or(""), package);
  const std::string merge = std::string(PACKAGE_SAVE_PATH) + base_env + "/merge";
  {
    // A container can write its own etc: the copy goes where the path leads inside the root.
    Fd root = open_root(merge);
    for (const std::string file : kSharedHostFiles) {
      try {
        const std::string rel = file.substr(1);
        const std::string dir = files::dirname(rel);
        Fd dirfd = files::make_dirs_in_root(root.get(), dir, 0755, Links::kInRoot, merge + file);
        copy_host_file(file, dirfd.get(), rel.substr(dir.size() + 1));
      } catch (const std::system_error&) {
        // As every copy of a shared file: a missing host file leaves the environment's own.
      }
    }
  }
  if (base_env != SHADOW) return;
  Fd root = open_root(merge);
  Fd bin = files::open_in_root(root.get(), "usr/bin", O_RDONLY | O_DIRECTORY, Links::kInRoot);
  if (bin && has_entry(bin.get(), "agent.py")) return;
  provision_shadow(merge);
}

void Install::provision_shadow(const std::string& merge) {
  const std::string scripts = std::string(CONTAINER_PATH) + "/";
  const std::string tini =
      std::string(PLUGIN_PATH) + "/tini/" + (arch == "loongarch64" ? "tini_host" : "tini");
  std::string step;
  try {
    Fd root = open_root(merge);
    Fd bin = files::make_dirs_in_root(root.get(), "usr/bin", 0755, Links::kInRoot,
                                      merge + EXEC_USR_BIN_PATH);
    step = "fix_depends.py";
    copy_host_file(scripts + "fix_depends.py", bin.get(), "fix_depends.py");
    // A real program saved once: after an interrupted preparation the name holds the wrapper.
    step = "dpkg.real";
    if (!has_entry(bin.get(), "dpkg.real")) {
      files::copy_from_root(root.get(), "usr/bin/dpkg", bin.get(), "dpkg.real");
    }
    step = "dpkg";
    copy_host_file(scripts + "dpkg-wrapper.sh", bin.get(), "dpkg");
    step = "systemctl.real";
    if (!has_entry(bin.get(), "systemctl.real")) {
      files::copy_from_root(root.get(), "usr/bin/systemctl", bin.get(), "systemctl.real");
    }
    step = "velm-systemctl.py";
    copy_host_file(scripts + "velm-systemctl.py", bin.get(), "velm-systemctl.py");

    try {
      const std::int32_t result = mirt_set_label_for_velm_base_files(kLabelFiles, kLabelHostFiles);
      if (result == 0) {
        log->info("velm基础环境dpkg文件标记设置成功");
      } else if (result == -1) {
        log->error("velm基础环境dpkg文件标记设置失败,参数错误");
      } else {
        log->error("velm基础环境dpkg文件标记设置失败");
      }
    } catch (const std::exception& e) {
      log->error(std::string("velm基础环境dpkg文件标记设置失败,未知错误:") + e.what());
    }
    if (run_command_status("ovexectl -s " + joined(kExectlPaths)) != 0) {
      log->error("velm基础环境dpkg文件标记设置失败");
    }

    step = "tini";
    copy_host_file(tini, bin.get(), "tini");
    // The agent marks the environment as prepared, so it comes last: a preparation that failed
    // on the way is done again by the next install.
    step = "agent.py";
    copy_host_file(scripts + "agent.py", bin.get(), "agent.py");
  } catch (const std::system_error& e) {
    log->error("velm基础环境准备失败(" + step + "): " + e.what());
    throw VelmError(PACKAGE_INSTALL_FAIL);
  }
}

}  // namespace velm
