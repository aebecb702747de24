// The module's classes of each kind: which directories each one diffs, and its edits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/errors/errors.h"
#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/package/package.h"
#include "common/process/shell_quote.h"
#include "common/utils/path_manager.h"
#include "resource/resource.h"

namespace velm::resource {
namespace {

using files::Fd;
using P = PathManager;

// The root of the host-side package tree, taken as the parent of its DEBIAN directory so that the
// two can't drift apart.
std::string vp_root() { return files::dirname(P::VP_DEBIAN_PATH); }

// The files below `start` of the tree `root` whose names pass `keep`, as root + "/" + path.
Paths files_below(
    const std::string& root, const std::string& start,
    const std::function<bool(const std::string& rel, const std::string& name)>& keep) {
  Paths out;
  files::walk_top_down(root, start, [&](files::WalkDir& w) {
    // Rebuilds the path relative to root, since w.rel counts from start. With start "opt", w.rel
    // "a/b" and the file "c.html", rel is "opt/a/b/c.html". The empty checks avoid a leading or
    // doubled slash when start is empty or the walk is at its top directory.
    std::string at = start;
    if (!w.rel.empty()) at = at.empty() ? w.rel : at + "/" + w.rel;
    for (const std::string& name : w.others) {
      const std::string rel = at.empty() ? name : at + "/" + name;
      if (keep(rel, name)) out.emplace_back(root + "/" + rel);
    }
    return true;
  });
  return out;
}

}  // namespace

// The list is filled on construction, from the unpacked package rather than from an environment,
// hence the empty base_env. Only files below opt count, and the suffix match is case-sensitive.
Html::Html(Package&, const std::string& unpack_path_) : Resource("", unpack_path_) {
  h5_list = files_below(unpack_path, "opt", [](const std::string&, const std::string& name) {
    return name.ends_with(".html");
  });
}

Exec::Exec(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}

void Exec::postinst_diff_exec_files() {
  postinst_exec_list = diff({P::EXEC_USR_BIN_PATH, P::EXEC_BIN_PATH, P::EXEC_USR_SBIN_PATH,
                             P::EXEC_SBIN_PATH, P::EXEC_USR_GAMES_PATH});
}

// Replaces exec_list with the executables below dir, which must lie in this environment's upper
// layer. The list is cleared first, so a refused directory leaves it empty rather than holding the
// result of an earlier call.
void Exec::find_exec_files(const fs::path& dir) {
  exec_list.clear();
  const std::string upper = std::string(P::PACKAGE_SAVE_PATH) + base_env + "/upper";
  const std::optional<std::string> rel = files::relative_to(upper, files::tidy(dir.string()));
  if (!rel) {
    log().error(dir.string() + " lies outside " + upper + "; not searched");
    return;
  }
  exec_list = files_below(upper, *rel, [&](const std::string& r, const std::string&) {
    // lstat doesn't follow links, so a symlink to a program is not counted. One execute bit is
    // enough: 0744 & 0111 leaves 0100 and passes, 0644 leaves 0 and does not. A file that can't be
    // examined is left out.
    struct stat st {};
    return ::lstat((upper + "/" + r).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & 0111) != 0;
  });
}

// Writes one host-side script per listed program that starts it inside the environment through
// VELM_RUN. An entry outside the environment is logged and skipped, while a file system error
// throws and ends the whole run, leaving the wrappers written so far.
void Exec::edit_vp_exec(Package& d, const Paths& list) {
  if (list.empty()) return;
  const std::string name = d.package_name();
  const std::string env = std::string(P::PACKAGE_SAVE_PATH) + base_env;
  const std::string root = vp_root();
  fs::create_directories(root);
  // O_NOFOLLOW makes the open fail if the root itself is a symlink. The steps below work relative
  // to descriptors, so replacing a directory on the path later does not redirect the writes.
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + root);
  Fd dirfd = files::make_dirs_in_root(rootfd.get(), WRAPPER_DIR, 0755, files::Links::kRefuse,
                                      root + "/" + WRAPPER_DIR);
  for (const fs::path& entry : list) {
    // <layer>/<path inside the environment>
    const std::optional<std::string> rel = files::relative_to(env, files::tidy(entry.string()));
    const auto parts = rel ? files::components(*rel) : std::vector<std::string>{};
    // At least a layer and one name below it are needed. "upper/usr/bin/foo" has four parts and
    // passes, "upper" alone does not, and a leading ".." means the entry lies outside env.
    if (parts.size() < 2 || parts[0] == "..") {
      log().error(entry.string() + " lies outside " + env + "; no wrapper");
      continue;
    }
    // Starting at part 1 drops the layer, so "upper/usr/bin/foo" becomes "/usr/bin/foo", the path
    // as seen inside the environment.
    const std::string inside = "/" + files::join_components(parts, 1);
    const std::string program = parts.back();
    // Both names are quoted because they become shell text. exec replaces bash, so the caller gets
    // the exit status of VELM_RUN directly, and "$@" passes arguments with spaces on unsplit.
    const std::string wrapper = std::string("#!/bin/bash\nexec ") + VELM_RUN + " " +
                                process::shell_quote(name) + " " + process::shell_quote(inside) +
                                " \"$@\"\n";
    const std::string shown = root + "/" + WRAPPER_DIR + "/" + program;
    // The wrapper is named after the last path component only, so /usr/bin/foo and /usr/sbin/foo
    // share the name foo and the later entry in the list decides its content.
    files::replace_file(dirfd.get(), program, wrapper, nullptr, false, shown);
    // Set explicitly because the wrapper must be executable whatever mode the new file was given.
    if (::fchmodat(dirfd.get(), program.c_str(), 0755, 0) != 0) files::throw_errno(shown);
  }
}

Icon::Icon(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
// The suffixes come from the constraints member rather than a literal list as in the other kinds;
// false is the also_shipped argument.
void Icon::postinst_diff_icon_files() {
  postinst_icon_files = diff({P::MIMETYPES_PATH, P::PIXMAPS_PATH, P::ICON_HICOLOR_PATH}, false,
                             {constraints.begin(), constraints.end()});
}

Mime::Mime(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
void Mime::postinst_diff_mime_files() {
  postinst_mime_list = diff({P::MIME_PATH}, false, {".xml"});
}

Service::Service(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
// Units and init.d scripts go into separate lists because each has its own edit function. No
// suffix filter is passed, as init.d scripts usually have no extension.
void Service::postinst_diff_service_files() {
  postinst_services_list =
      diff({P::ETC_SYSTEM_PATH, P::ETC_USER_SYSTEM_PATH, P::USR_SYSTEM_PATH,
            P::USR_USER_SYSTEM_PATH, P::LIB_SYSTEM_PATH, P::LIB_USER_SYSTEM_PATH});
  postinst_initd_list = diff({P::ETC_INITD_PATH});
}
void Service::edit_vp_service_file(Package& d, const Paths& list) {
  const std::string name = d.package_name();
  // Only lines with the ExecStart= key are named for editing, so other commands in a unit, such as
  // ExecStop=, are not asked for here.
  for (const fs::path& p : list) edit_lines(p, name, "ExecStart=");
}
void Service::edit_vp_initd_service_file(Package&, const Paths&) {}

Udev::Udev(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
void Udev::postinst_diff_udev_files() {
  postinst_udev_files =
      diff({P::ETC_UDEV_PATH, P::USR_UDEV_PATH, P::LIB_UDEV_PATH}, false, {".rules"});
}
void Udev::edit_vp_dbus_udev_file(Package&, const Paths&) {}

Desktop::Desktop(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
void Desktop::postinst_diff_desktop_files() {
  postinst_desktops_list = diff({P::APPLICATIONS_PATH, P::AUTOSTART_PATH}, false, {".desktop"});
}

Dbus::Dbus(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
// Collects bus configuration and service files into one list; edit_vp_dbus_service_file tells them
// apart again by suffix.
void Dbus::postinst_diff_dbus_files() {
  postinst_dbus_list = diff({P::ETC_SYSTEM_DBUS_CONF_PATH, P::USR_SYSTEM_DBUS_CONF_PATH,
                             P::USR_SESSION_DBUS_PATH, P::USR_SYSTEM_DBUS_PATH},
                            false, {".conf", ".service"});
}
void Dbus::edit_vp_dbus_service_file(Package& d, const Paths& list) {
  const std::string name = d.package_name();
  for (const fs::path& p : list) {
    // Only service files start programs; bus configuration is XML.
    if (p.string().ends_with(".service")) edit_lines(p, name, "Exec=");
  }
}

Polkit::Polkit(std::string base_env_, std::string unpack_path_)
    : Resource(std::move(base_env_), std::move(unpack_path_)) {}
void Polkit::postinst_diff_polkit_files() {
  postinst_polkit_list = diff({P::POLKIT_ACTIONS_PATH}, false, {".policy"});
}
void Polkit::edit_vp_polkit_file(Package&, const Paths&) {}

Biometric::Biometric(std::string base_env_) : Resource(std::move(base_env_), "") {}
void Biometric::postinst_diff_biometric_files() {
  // The only kind here that passes true for also_shipped.
  biometric_list = diff({"/usr/lib/biometric-authentication/drivers"}, /*also_shipped=*/true);
}

Ko::Ko(Package&, const std::string& unpack_path_) : Resource("", unpack_path_) {}
// Stores paths as they would be on the installed system. files_below puts unpack_path in front of
// each result, so cutting that many characters leaves the leading slash: with "/tmp/u",
// "/tmp/u/lib/a.ko" becomes "/lib/a.ko".
void Ko::find_ko() {
  ko_list.clear();
  for (const fs::path& p :
       files_below(unpack_path, "",
                   [](const std::string&, const std::string& n) { return n.ends_with(".ko"); })) {
    ko_list.push_back(p.string().substr(unpack_path.size()));
  }
}

// Description continues on a second line, which must start with a space or dpkg would read it as a
// new field. The text ends with a newline, so build can append a further field directly. The
// values go in unescaped; a line break in one of them would start another line of the control
// file.
std::string VpManager::control_text(const std::string& name, const std::string& version,
                                    const std::string& arch) {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
         "\nMaintainer: velm <root@localhost>\nDescription: host integration of " + name +
         "\n its desktop entries, icons, services and rules, exported from its velm environment\n";
}

// Creates the package tree if needed and replaces its control file. It must run before packing,
// which needs the control data; a failing step throws.
void VpManager::write_control(const std::string& control_data) {
  const std::string root = vp_root();
  fs::create_directories(root);
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + root);
  Fd debian = files::make_dirs_in_root(rootfd.get(), "DEBIAN", 0755, files::Links::kRefuse,
                                       P::VP_DEBIAN_PATH);
  // dpkg-deb wants the control directory no wider than 0775, whatever the umask.
  if (::fchmod(debian.get(), 0755) != 0) files::throw_errno(P::VP_DEBIAN_PATH);
  const std::string control = std::string(P::VP_DEBIAN_PATH) + "/control";
  files::replace_file(debian.get(), "control", control_data, nullptr, false, control);
  // Gives the control file a fixed mode that doesn't depend on the umask or on how it was
  // replaced.
  if (::fchmodat(debian.get(), "control", 0644, 0) != 0) files::throw_errno(control);
}

// The whole export happens in the constructor, so an object exists only if packing and installing
// both succeeded.
VpManager::VpManager(Package& d, const Paths&) {
  Logger& log = *d.log;
  // A package that exports nothing still gets its (empty) host-side package.
  fs::create_directories(vp_root());
  // On an ostree host no control file is written here, yet pack and install are still called.
  if (!HostMessage::is_ostree()) {
    write_control(control_text(d.package_name(), d.package_version(), d.package_arch()));
  }
  // A package that was not exported must not be recorded as exported.
  if (!d.pack() || !d.install()) throw VelmError(VelmErrors::PACKAGE_INSTALL_FAIL, log);
}

// Does the same work without a Package object: the caller supplies the steps as functions. Unlike
// the constructor, it writes the control file on ostree hosts too and adds HOST_PACKAGE_FIELD with
// the value yes, which marks the result.
void VpManager::build(Logger& log, const std::string& name, const std::string& version,
                      const std::string& arch, const std::function<bool()>& pack,
                      const std::function<bool()>& install) {
  write_control(control_text(name, version, arch) + Package::HOST_PACKAGE_FIELD + ": yes\n");
  if (!pack() || !install()) throw VelmError(VelmErrors::PACKAGE_INSTALL_FAIL, log);
}

}  // namespace velm::resource
