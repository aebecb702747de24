#include "common/dirs/share_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/json/json.h"
#include "common/utils/conf2_manager.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

namespace {

using Options = std::vector<std::string>;

const Options kRoPrivate{"rbind", "ro", "rprivate"};
const Options kRwPrivate{"rbind", "rw", "rprivate"};
const Options kPrivate{"rbind", "rprivate"};
const Options kSpecialFs{"nodev", "nosuid", "noexec"};

MountRow same(const std::string& path, const Options& options) { return {path, options, path}; }

// Every crun container. "/sys" and "/dev" come twice on purpose: a tmpfs first, then
// the host's tree bound over it.
std::vector<MountRow> crun_rows() {
  return {
      {"/tmp", {"rbind", "rwx", "rprivate"}, "/tmp"},
      {"/sys", kSpecialFs, "tmpfs", "tmpfs"},
      {"/dev", {"nodev", "strictatime", "mode=755", "size=65536k"}, "tmpfs", "tmpfs"},
      {"/sys/fs/cgroup", kSpecialFs, "cgroup", "cgroup"},
      same("/sys", kPrivate),
      same("/etc/x-proj", kRoPrivate),
      same("/etc/machine-id", kRoPrivate),
      same("/etc/resolv.conf", kRoPrivate),
      same("/etc/host.conf", kRoPrivate),
      same("/etc/hosts", kRwPrivate),
      same("/etc/gai.conf", kRoPrivate),
      same("/etc/localtime", kRoPrivate),
      same("/etc/timezone", kRoPrivate),
      same("/tmp/.X11-unix", kPrivate),
      same("/proc", kRwPrivate),
      same("/run", {"rbind", "rw", "rslave"}),
      same("/data", kPrivate),
      same("/mnt", kRwPrivate),
      same("/dev", kPrivate),
      same("/home", kRwPrivate),
      same("/var/log", kRwPrivate),
      same("/var/lib/dax/data", kRwPrivate),
      same("/cdrom", kRwPrivate),
      same(PathManager::OPT_SYSTEM_LIB_MODULES, kRwPrivate),
      same("/etc/dkms", kRwPrivate),
      same("/etc/engine/", kRwPrivate),
      same(PathManager::VAR_LIB_DKMS, kRwPrivate),
      same("/etc/cups", kRwPrivate),
      same("/var/spool/cups", kRwPrivate),
      same("/var/tmp", kRwPrivate),
      same("/etc/velm", kRwPrivate),
      same("/etc/biometric-auth", kRwPrivate),
      same("/var/lib/biometric-auth", kRwPrivate),
      same("/etc/dpkg/dpkg.cfg", kRoPrivate),
  };
}

// What a process that is not root needs of the host in addition.
std::vector<MountRow> non_root_rows() {
  return {
      {"/run/host/usr", kRoPrivate, "/usr"},       {"/run/host/etc", kRoPrivate, "/etc"},
      {"/run/host/share", kPrivate, "/usr/share"}, same("/etc/passwd", kRwPrivate),
      same("/etc/os-release", kRwPrivate),         same("/usr/share/zoneinfo", kRoPrivate),
  };
}

// The shadow environment runs over the host itself.
std::vector<MountRow> shadow_rows() {
  return {
      same("/etc/apt/sources.list", kRoPrivate),
      {"/etc/dpkg/dpkg.cfg.d/ostree-guard", kRoPrivate, "/dev/null"},
      same("/opt/lumeo", kRwPrivate),
      same("/opt/lumeo-tools", kRwPrivate),
      same("/opt/vantric.orvet", kRoPrivate),
  };
}

// A run's configuration asks this of every mount source: stat itself, without a path object.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

files::Fd open_root(const std::string& root) {
  return files::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The placeholder of `destination` in the host-lower tree, as mount_bind makes it: reached
// without a link and without climbing above the tree.
bool has_placeholder(const files::Fd& host_lower, const std::string& destination) {
  return host_lower &&
         files::open_in_root(host_lower.get(), destination, O_PATH, files::Links::kRefuse);
}

// Does the upper layer hold an entry of its own at `destination`: a file, a directory, an
// overlay whiteout, or a link on the way (the environment made that path its own)? A dangling
// link at the destination itself counts as nothing.
bool upper_holds(const files::Fd& upper, const std::string& destination) {
  if (!upper) return false;
  const auto entry = files::locate_in_root(upper.get(), destination, files::Links::kRefuse);
  if (!entry) return errno == ELOOP;
  struct stat st {};
  return ::fstatat(entry->dir.get(), entry->name.c_str(), &st, 0) == 0;
}

}  // namespace

void to_json(Json& j, const MountEntry& entry) {
  // Built in place, in its final size: a configuration holds dozens of these, and member by
  // member each one grew its table three times.
  Json::object_t members;
  members.reserve(4);
  members.emplace_back("destination", entry.destination);
  members.emplace_back("options", entry.options);
  members.emplace_back("source", entry.source);
  members.emplace_back("type", entry.type);
  j = Json(std::move(members));
}

ShareDirs::ShareDirs(std::string base_, bool ostree_)
    : base(std::move(base_)),
      ostree(ostree_),
      driver_dirs{"/sys"},
      process_dirs{"/run", "/proc"},
      storage_dirs{"/home", "/media", "/mnt", "/tmp", "/data"},
      time_dirs{"/etc/timezone"},
      shadow_dirs{"/etc/apt/sources.list", "/etc/dpkg/plugins", "/opt/vantric.orvet"},
      crun_dirs(crun_rows()),
      crun_shadow_dirs(shadow_rows()) {
  if (getuid() != 0) {
    auto extra = non_root_rows();
    crun_dirs.insert(crun_dirs.end(), extra.begin(), extra.end());
  }
}

std::vector<std::string> ShareDirs::share_dirs() const {
  std::vector<std::string> dirs;
  for (const auto* list : {&driver_dirs, &process_dirs, &storage_dirs, &time_dirs}) {
    dirs.insert(dirs.end(), list->begin(), list->end());
  }
  if (base == "shadow") dirs.insert(dirs.end(), shadow_dirs.begin(), shadow_dirs.end());
  return dirs;
}

std::optional<MountEntry> ShareDirs::create_bind_entry(const std::string& destination,
                                                       const std::vector<std::string>& options,
                                                       const std::string& source,
                                                       const std::string& type) {
  if (source.starts_with('/') && !exists(source)) return std::nullopt;
  return MountEntry{destination, options, source, type};
}

std::optional<MountEntry> ShareDirs::create_bind_entry(const MountRow& row) {
  return create_bind_entry(row.destination, row.options, row.source, row.type);
}

std::vector<MountEntry> ShareDirs::get_bind_dirs(bool install) const {
  std::vector<MountEntry> result;
  std::set<std::string> used_sources;
  auto take_fixed = [&](const std::vector<MountRow>& rows) {
    for (const auto& row : rows) {
      if (auto entry = create_bind_entry(row)) {
        result.push_back(std::move(*entry));
        used_sources.insert(row.source);
      }
    }
  };
  take_fixed(crun_dirs);
  if (base == "shadow") take_fixed(crun_shadow_dirs);
  if (install) return result;

  for (const auto& row : get_conf2_bind_dirs(HostMessage::get_container_release(base))) {
    if (used_sources.count(row.source)) continue;
    if (auto entry = create_bind_entry(row)) result.push_back(std::move(*entry));
  }
  return result;
}

std::vector<MountRow> ShareDirs::get_conf2_bind_dirs(const std::string& base_) const {
  std::vector<MountRow> result;
  Conf2Manager conf2_m(base_);
  std::vector<BindEntry> bind_dirs, overlay_dirs;
  if (const auto& b = conf2_m.get_bind_dirs()) bind_dirs = *b;
  if (const auto& o = conf2_m.get_overlay_dirs()) overlay_dirs = *o;
  const files::Fd host_lower = open_root(PathManager().HOST_LOWER_PATH);
  // Overlay entries yield to what the environment being started holds in its own upper layer.
  const files::Fd upper =
      open_root(std::string(PathManager::PACKAGE_SAVE_PATH) + this->base + "/upper");

  auto take = [&](const BindEntry& entry, bool overlay) {
    if (entry.source.empty() || !exists(entry.source)) return;
    if (!has_placeholder(host_lower, entry.destination)) return;
    if (overlay && upper_holds(upper, entry.destination)) return;
    result.push_back({entry.destination, entry.options, entry.source});
  };
  for (const auto& entry : bind_dirs) take(entry, false);
  for (const auto& entry : overlay_dirs) take(entry, true);
  return result;
}

std::vector<std::string> ShareDirs::get_chroot_share_dir() const {
  return {"/sys",
          "/run",
          "/proc",
          "/tmp",
          "/dev",
          "/media",
          "/mnt",
          "/etc/apt/sources.list",
          "/etc/velm",
          "/etc/dpkg/dpkg.cfg",
          "/etc/biometric-auth",
          "/etc/passwd",
          "/etc/shadow",
          "/etc/group",
          "/etc/gshadow",
          "/etc/subgid",
          "/etc/subuid",
          "/etc/passwd-",
          "/etc/shadow-",
          "/etc/group-",
          "/etc/gshadow-",
          "/etc/subgid-",
          "/etc/subuid-",
          "/etc/uid_list",
          "/etc/timezone",
          "/etc/localtime",
          "/etc/locale.gen",
          "/home",
          "/var/log"};
}

std::vector<std::string> ShareDirs::get_chroot_dkms_dir() const {
  return {PathManager::OPT_SYSTEM_LIB_MODULES, "/etc/dkms", PathManager::VAR_LIB_DKMS};
}

}  // namespace velm
