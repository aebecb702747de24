/*
 * Makes small Debian packages from a description and installs them into a separate root with its
 * own dpkg database. Both builders lay out the same staged tree; one hands it to dpkg-deb, the
 * other packs the archive members with tar and ar. The staging directory goes away when a builder
 * returns, and the package stays in the output directory. The root borrows the host's programs
 * through read-only bind mounts, which must be undone before anything deletes the root's
 * directory.
 */
#include "support/deb_fixture.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/process/run.h"
#include "support/support.h"

namespace velm::test {

std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  process::RunResult r = process::run(argv);
  return {r.status, std::move(r.output)};
}

namespace {

// The package's tree in `stage`: DEBIAN/ with control and scripts, and the files.
void stage_tree(const DebSpec& spec, const fs::path& stage) {
  std::string control = "Package: " + spec.package + "\nVersion: " + spec.version +
                        "\nArchitecture: " + spec.architecture +
                        "\nMaintainer: velm tests <tests@velm.invalid>\n";
  // Extra fields go in as "key: value" lines, such as "Depends: libc6", ahead of the description.
  for (const auto& [k, v] : spec.fields) control += k + ": " + v + "\n";
  control += "Description: velm test fixture " + spec.package + "\n";
  write_file(stage / "DEBIAN/control", control);
  for (const auto& [name, body] : spec.scripts) {
    write_file(stage / "DEBIAN" / name, body);
    // dpkg-deb refuses maintainer scripts that are not executable.
    fs::permissions(stage / "DEBIAN" / name, fs::perms(0755));
  }
  for (const auto& [path, content] : spec.files) {
    // relative_path drops the leading slash: joining the stage with "/opt/a" would otherwise give
    // "/opt/a" itself and write to the host.
    write_file(stage / fs::path(path).relative_path(), content);
  }
  // These paths must also be among the files or already exist in the stage, as setting permissions
  // on a missing path throws.
  for (const auto& path : spec.executables) {
    fs::permissions(stage / fs::path(path).relative_path(), fs::perms(0755));
  }
  for (const auto& [path, target] : spec.links) {
    // A link may be the only entry in its directory, so the parent is created here. The target is
    // stored unchanged and need not exist in the stage.
    fs::create_directories((stage / fs::path(path).relative_path()).parent_path());
    fs::create_symlink(target, stage / fs::path(path).relative_path());
  }
}

fs::path deb_path(const DebSpec& spec, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  return out_dir / (spec.package + "_" + spec.version + "_" + spec.architecture + ".deb");
}

}  // namespace

fs::path build_deb(const DebSpec& spec, const fs::path& out_dir) {
  TempDir stage("velm-deb");
  stage_tree(spec, stage.path());
  const fs::path deb = deb_path(spec, out_dir);
  // --root-owner-group records root as the owner of the packed files, whichever user runs the
  // test.
  auto [status, out] =
      run({"dpkg-deb", "--root-owner-group", "--build", stage.path().string(), deb.string()});
  if (status != 0) throw std::runtime_error("dpkg-deb failed: " + out);
  return deb;
}

std::string dpkg_status(const fs::path& status_file, const std::string& package) {
  if (!fs::exists(status_file)) return "";
  const std::string text = read_file(status_file);
  // The newline in the search text keeps "foo" from matching "foo-bar". The 8 below is the length
  // of "Status: ", so "Status: install ok installed" gives "install ok installed".
  const auto at = text.find("Package: " + package + "\n");
  if (at == std::string::npos) return "";
  const auto st = text.find("Status: ", at);
  if (st == std::string::npos) return "";
  return text.substr(st + 8, text.find('\n', st) - st - 8);
}

fs::path build_deb_by_hand(const DebSpec& spec, const fs::path& out_dir) {
  TempDir stage("velm-deb");
  const fs::path data = stage / "data";
  stage_tree(spec, data);
  // Moved out of the data tree before packing, so the control files do not end up among the
  // installed ones.
  fs::rename(data / "DEBIAN", stage / "control");
  write_file(stage / "debian-binary", "2.0\n");
  const fs::path deb = deb_path(spec, out_dir);
  // ar with r updates an archive that already exists, so an old package is removed first. A new
  // one gets its members in the order given, and the format wants debian-binary first, then
  // control, then data.
  fs::remove(deb);
  const std::vector<std::vector<std::string>> steps = {
      {"tar", "-C", (stage / "control").string(), "--owner=0", "--group=0", "-czf",
       (stage / "control.tar.gz").string(), "."},
      {"tar", "-C", data.string(), "--owner=0", "--group=0", "-cJf",
       (stage / "data.tar.xz").string(), "."},
      {"ar", "rc", deb.string(), (stage / "debian-binary").string(),
       (stage / "control.tar.gz").string(), (stage / "data.tar.xz").string()},
  };
  for (const auto& argv : steps) {
    auto [status, out] = run(argv);
    if (status != 0) throw std::runtime_error(argv[0] + " failed: " + out);
  }
  return deb;
}

DpkgRoot::DpkgRoot(fs::path root) : root_(std::move(root)) {
  if (!in_sandbox()) throw std::runtime_error("DpkgRoot mounts: sandbox only");
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
                        "var/log", "var/cache", "opt", "tmp", "proc", "dev", "run", "root"}) {
    fs::create_directories(root_ / d);
  }
  // dpkg is given an empty database to begin with, so no package of the host counts as installed
  // in this root.
  write_file(root_ / "var/lib/dpkg/status", "");
  write_file(root_ / "var/lib/dpkg/available", "");
  fs::permissions(root_ / "tmp", fs::perms(01777));
  auto bind_ro = [&](const fs::path& from) {
    fs::path to = root_ / from.relative_path();
    fs::create_directories(to);
    // The kernel ignores MS_RDONLY while it makes a bind mount, so read-only takes the second call
    // below.
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "bind " + from.string());
    }
    // Recorded between the two calls, so the mount is also undone when making it read-only fails.
    mounts_.push_back(to);
    if (::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "read-only " + from.string());
    }
  };
  // The destructor does not run for an object whose constructor throws, so the mounts made so far
  // are undone in the handler.
  try {
    bind_ro("/usr");
    bind_ro("/etc");
    for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      fs::path host = fs::path("/") / top;
      // A link such as bin to usr/bin is copied as a link and then leads into the bound /usr; a
      // real directory gets its own bind mount. A name the host lacks is skipped.
      if (fs::is_symlink(host)) {
        fs::create_symlink(fs::read_symlink(host), root_ / top);
      } else if (fs::is_directory(host)) {
        bind_ro(host);
      }
    }
  } catch (...) {
    // A half-made root must not leave a host tree bound where the TempDir will remove files.
    unmount_all();
    throw;
  }
}

void DpkgRoot::unmount_all() {
  // The last mount goes first. MNT_DETACH takes a mount out of the tree even when it is still in
  // use, and clearing the list makes a second call do nothing.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounts_.clear();
}

DpkgRoot::~DpkgRoot() { unmount_all(); }

// With --root, dpkg runs the package's scripts inside the root by chroot, so they need the shell
// and tools bound there.
std::pair<int, std::string> DpkgRoot::install(const fs::path& deb) const {
  return run({"dpkg", "--root=" + root_.string(), "-i", deb.string()});
}

std::string DpkgRoot::status(const std::string& package) const {
  // An installed package gives "ii " with a trailing blank, which is kept. dpkg-query fails for a
  // package it does not know, and the result is then empty.
  auto [status, out] = run({"dpkg-query", "--admindir=" + (root_ / "var/lib/dpkg").string(), "-W",
                            "-f=${db:Status-Abbrev}", package});
  return status == 0 ? out : "";
}

}  // namespace velm::test
