// Fixture .deb files built with dpkg-deb, and throwaway dpkg roots to install them into.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velm::test {

namespace fs = std::filesystem;

struct DebSpec {
  std::string package;
  std::string version = "1.0";
  std::string architecture = "all";
  std::vector<std::pair<std::string, std::string>> fields = {};  // Depends, ...
  std::vector<std::pair<std::string, std::string>> files =
      {};  // absolute path in the package, content
  std::vector<std::pair<std::string, std::string>> scripts = {};  // "preinst", "prerm", ...: body
  std::vector<std::string> executables = {};  // paths of `files` that get mode 0755
  std::vector<std::pair<std::string, std::string>> links = {};  // absolute path, link target
};

// Runs argv through the one runner (common/process/run.h): (exit status, standard output and
// error together).
std::pair<int, std::string> run(const std::vector<std::string>& argv);

// Builds <out_dir>/<package>_<version>_<architecture>.deb (root-owned entries) and returns it.
fs::path build_deb(const DebSpec& spec, const fs::path& out_dir);

// The Status field of `package` in a dpkg status file ("install ok installed"), or "" when the
// file or the package is not there.
std::string dpkg_status(const fs::path& status_file, const std::string& package);

// The same package put together with tar and ar, without dpkg-deb's checks: for file names that
// dpkg-deb refuses to build (a line feed) but dpkg extracts.
fs::path build_deb_by_hand(const DebSpec& spec, const fs::path& out_dir);

// A root to chroot into, sandbox only: the host's /usr and /etc (and any non-merged /bin, /lib,
// ...) bound read-only, with an empty dpkg database and writable /var, /opt and /tmp. The
// destructor unmounts the binds; the files stay for the caller's TempDir to remove, so declare
// the DpkgRoot after that TempDir.
class DpkgRoot {
 public:
  explicit DpkgRoot(fs::path root);
  ~DpkgRoot();
  DpkgRoot(const DpkgRoot&) = delete;
  DpkgRoot& operator=(const DpkgRoot&) = delete;

  const fs::path& path() const { return root_; }
  // dpkg --root=<root> -i <deb>.
  std::pair<int, std::string> install(const fs::path& deb) const;
  // The package's ${db:Status-Abbrev} ("ii " when installed), or "" when the database has no
  // record of it.
  std::string status(const std::string& package) const;

 private:
  void unmount_all();

  fs::path root_;
  std::vector<fs::path> mounts_;
};

}  // namespace velm::test
