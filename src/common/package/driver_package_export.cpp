// DriverPackage: the post-install export of a driver's new CUPS files to the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/package/cups_paths.h"
#include "common/package/driver_package.h"
#include "common/utils/shell_utils.h"
#include "common/whitelist/whitelist.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using files::Fd;

// The mask can be read only by setting it, so it is swapped for 0 and put back at once. With a
// mask of 022, a source of mode 0666 is copied as 0644.
mode_t process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The host place of the new data file `p`.
std::string destination(const std::string& p, const std::string& package_path) {
  // The bare file name stays in use for etc/cups: "/env/etc/cups/sub/x.types" goes to
  // "/etc/cups/x.types", without "sub".
  std::string r = fs::path(p).filename().string();
  // The part below the matched directory is kept, so "/env/usr/share/cups/model/v/x.ppd" becomes
  // "model/v/x.ppd" under the resource directory. The search covers the whole path, but
  // relative_inside throws when the match does not lie directly under the environment root.
  if (p.find("usr/share/cups") != std::string::npos) {
    r = cups_paths::relative_inside(p, package_path + "/usr/share/cups");
  } else if (p.find("usr/share/ppd") != std::string::npos) {
    r = cups_paths::relative_inside(p, package_path + "/usr/share/ppd");
  } else if (p.find("usr/local/share/ppd") != std::string::npos) {
    r = cups_paths::relative_inside(p, package_path + "/usr/local/share/ppd");
  } else if (p.find("opt/share/ppd") != std::string::npos) {
    r = cups_paths::relative_inside(p, package_path + "/opt/share/ppd");
  }
  std::string d = (fs::path(DriverPackage::HOST_CUPS_RESOURCE) / r).string();
  // Matches all three ppd directories above: "/env/usr/local/share/ppd/v/x.ppd" goes to
  // "/opt/share/ppd/v/x.ppd". The etc/cups test comes last and overrides this one.
  if (p.find("share/ppd") != std::string::npos) {
    d = (fs::path(DriverPackage::HOST_PPD_DIR) / r).string();
  }
  if (p.find("etc/cups") != std::string::npos) {
    d = (fs::path(DriverPackage::HOST_CUPS_ETC) / r).string();
  }
  // Only these three receive data files: a name that climbs out lands nowhere.
  const std::string n = cups_paths::normal_path(d);
  for (const char* allowed : {DriverPackage::HOST_CUPS_RESOURCE, DriverPackage::HOST_PPD_DIR,
                              DriverPackage::HOST_CUPS_ETC}) {
    const auto rel = files::relative_to(allowed, n);
    // The place itself, an empty remainder, is refused as well, because a file name is needed
    // below it.
    if (rel && !rel->empty()) return d;
  }
  throw std::invalid_argument(d + " lies outside the places of exported CUPS files");
}

// The regular file that `source` names, opened inside the environment root: no link of the
// environment leads to a host file.
Fd open_source(const std::string& source, const std::string& package_path, struct stat& st) {
  const auto rel = files::relative_to(package_path, files::tidy(source));
  if (!rel || rel->empty()) throw std::invalid_argument(source + " lies outside the environment");
  Fd rootfd(::open(package_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + package_path);
  // O_NONBLOCK keeps the open from hanging on a FIFO before its type is known. The type is then
  // checked on the open descriptor, so the file checked is the very one copied.
  Fd fd = files::open_in_root(rootfd.get(), *rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
  if (!fd) files::throw_errno("cannot open " + source);
  if (::fstat(fd.get(), &st) != 0) files::throw_errno("cannot read " + source);
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, source + " is not a regular file");
  return fd;
}

}  // namespace

// Each file has its own try block: a failure prints one line, leaves the file out of `cups_files`
// and lets the rest go on.
void DriverPackage::handler_cups_not_exec(const std::vector<std::string>& txt_diffs,
                                          const std::string& package_path,
                                          std::vector<std::string>& cups_files) {
  for (const std::string& p : txt_diffs) {
    try {
      fs::create_directories(HOST_CUPS_RESOURCE);
      const std::string d = destination(p, package_path);
      // The destination comes from `p`, the content from what a link leads to, so the host
      // receives a plain file under the link's name.
      const std::string s = fs::is_symlink(p) ? resolve_link(p, package_path).string() : p;
      struct stat existing {};
      // Skipped files are not appended either, so the caller's list gains only files this call
      // copied.
      if (::stat(d.c_str(), &existing) == 0) continue;  // a host file is never replaced
      const fs::path parent = fs::path(d).parent_path();
      fs::create_directories(parent);
      struct stat st {};
      Fd src = open_source(s, package_path, st);
      Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) files::throw_errno("cannot open " + parent.string());
      // As cp makes a new file: the source's permission bits less the umask.
      files::copy_into(src.get(), st.st_mode & 0777 & ~process_umask(), dir.get(),
                       fs::path(d).filename().string());
      cups_files.push_back(d);
    } catch (const std::exception& e) {
      print_line("handler_cups_not_exec " + p + " : " + e.what());
    }
  }
}

// Needs cups_pre_install on the same object first; otherwise diff_cups_files throws before
// anything is exported.
std::pair<std::vector<std::string>, bool> DriverPackage::cups_post_install(
    const std::string& package_path, const std::string& package_name) {
  CupsDiffs diffs = diff_cups_files(package_path);
  std::vector<std::string> cups_files;
  // Must precede the filter wrappers: it adds to the same list that handler_cups_exec reads below,
  // and by then an addition would come too late.
  white_pre_post_install(package_path, package_name, cups_files, diffs.filter_diffs);
  for (const auto* data :
       {&diffs.ppd_diffs, &diffs.mime_diffs, &diffs.drv_diffs, &diffs.ppd_updaters_diffs}) {
    handler_cups_not_exec(*data, package_path, cups_files);
  }
  // The three program groups differ only in their generator, which settles the modes and whether
  // an existing target may be replaced.
  handler_cups_exec(diffs.filter_diffs, package_path, create_filter_script, package_name,
                    cups_files);
  handler_cups_exec(diffs.backend_diffs, package_path, create_backend_script, package_name,
                    cups_files);
  handler_cups_exec(diffs.driver_diffs, package_path, create_driver_script, package_name,
                    cups_files);
  // The flag reflects what the install added, so it is true even when every mime file was skipped
  // or failed to copy.
  return {cups_files, !diffs.mime_diffs.empty()};
}

}  // namespace velm
