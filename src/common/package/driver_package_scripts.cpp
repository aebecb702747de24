// DriverPackage: the wrappers of new CUPS programs, on the host and inside the environment.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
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

// Between single quotes, a quote written as '\''.
std::string quoted(const std::string& value) {
  // Nothing but the quote itself needs care here: blanks, $, backslashes and newlines are literal
  // between single quotes. The name it's becomes 'it'\''s', where the first quote closes the
  // string, \' adds a literal quote and the last one opens the string again. An empty value gives
  // ''.
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Bare when the name needs no quoting, as every Debian package name does.
std::string bare(const std::string& value) {
  // An empty word left unquoted would vanish from the shell line, and the words after it would
  // move up one place.
  if (value.empty()) return quoted(value);
  for (const char c : value) {
    // The ranges are spelled out so that the answer does not depend on the locale. A byte outside
    // ASCII falls in none of them and leads to quoting.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    if (!safe) return quoted(value);
  }
  return value;
}

// What the companion of a program adds to its path.
const std::string kCompanionSuffix = ".velm";

// Fills in just the owner, group and permission bits that a new file is to get; the other fields
// stay zero. The owner is the effective user of this process.
struct stat with_mode(mode_t mode) {
  struct stat like {};
  like.st_uid = ::geteuid();
  like.st_gid = ::getegid();
  like.st_mode = mode;
  return like;
}

// A fresh file at the host path `target` (through a temporary file and a rename: a link there
// is replaced, never written through). False on any failure.
bool write_host_wrapper(const std::string& target, const std::string& bytes, mode_t mode) {
  try {
    const std::string dir = files::dirname(target);
    // A target without a slash is taken relative to the working directory.
    Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return false;
    const struct stat like = with_mode(mode);
    // Without a slash in the target, rfind gives npos, and npos + 1 wraps to 0, so the whole
    // target is the file name.
    files::replace_file(dirfd.get(), target.substr(target.rfind('/') + 1), bytes, &like, false,
                        target);
    return true;
  } catch (const std::exception&) {
    // The generators turn false into an empty result, so a wrapper that was not written is never
    // recorded in cups_files.
    return false;
  }
}

// The companion of `program_path` inside the environment root: its directory resolved inside
// the root (made there when asked), the file made afresh and renamed into place.
void write_companion(const std::string& package_path, const std::string& program_path,
                     const std::string& bytes, mode_t mode, bool make_parent) {
  const std::string rel = files::tidy(program_path + kCompanionSuffix);
  const auto parts = files::components(rel);
  for (const auto& part : parts) {
    // Checked before anything is opened or made, so a rejected path leaves the disk as it was.
    if (part == "..") throw std::invalid_argument(program_path + " climbs out of the environment");
  }
  if (parts.size() < 2 || parts.front() != "/") {
    throw std::invalid_argument(program_path + " is no program path");
  }
  // Drops the leading "/" and the file name: "/usr/lib/cups/filter/foo.velm" gives
  // "usr/lib/cups/filter", which is then looked up from the root descriptor and not from the
  // host's "/".
  const std::string parent = files::join_components(parts, 1, parts.size() - 1);
  // O_PATH is enough because the descriptor only serves as the starting point of lookups; the
  // directory itself is not read through it.
  Fd rootfd(::open(package_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + package_path);
  // Filters ask for missing directories to be made with mode 0755. Backends do not, so for them a
  // missing directory ends in an exception that the generator reports.
  Fd dir = make_parent ? files::make_dirs_in_root(rootfd.get(), parent, 0755, files::Links::kInRoot,
                                                  "cannot make the directory of " + rel)
                       : files::open_in_root(rootfd.get(), parent, O_RDONLY | O_DIRECTORY,
                                             files::Links::kInRoot);
  if (!dir) files::throw_errno("cannot open the directory of " + rel);
  const struct stat like = with_mode(mode);
  files::replace_file(dir.get(), parts.back(), bytes, &like, false,
                      package_path + "/" + program_path + kCompanionSuffix);
}

// The physical place of `path`'s directory on the host: the nearest existing ancestor with its
// links resolved, then the rest as written.
std::string real_parent(const std::string& path) {
  // With /lib a link to usr/lib and no directory /lib/new, the path /lib/new/x first fails at
  // /lib/new, then resolves /lib to /usr/lib and gives /usr/lib/new/. The trailing slash comes
  // from joining the empty initial rest.
  fs::path parent = fs::path(path).parent_path();
  fs::path rest;
  while (!parent.empty()) {
    // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies it.
    char real[PATH_MAX];
    if (::realpath(parent.c_str(), real)) return (fs::path(real) / rest).lexically_normal();
    rest = parent.filename() / rest;
    // The parent of "/" is "/" itself, so without this test the loop would not end when even the
    // root fails to resolve.
    if (parent == parent.parent_path()) break;
    parent = parent.parent_path();
  }
  return path;
}

}  // namespace

void DriverPackage::white_pre_post_install(const std::string& package_path,
                                           const std::string& package_name,
                                           std::vector<std::string>& /*cups_files*/,
                                           std::vector<std::string>& filter_diffs) {
  const std::optional<Json> white_list = WhiteList(package_name).get_cups_white_filters();
  if (!white_list || !white_list->is_array()) return;
  for (const Json& ff : *white_list) {
    // The two strings are joined without a slash, so an entry has to begin with one:
    // "/usr/lib/cups/filter/foo" lands below the package root. Entries that are no strings are
    // skipped, and what filter_diffs already held is kept.
    if (ff.is_string()) filter_diffs.push_back(package_path + ff.get<std::string>());
  }
}

void DriverPackage::handler_cups_exec(const std::vector<std::string>& exec_diffs,
                                      const std::string& package_path,
                                      const CupsScriptGenerator& create_velm_exec_script,
                                      const std::string& package_name,
                                      std::vector<std::string>& cups_files) {
  for (const std::string& exec_path : exec_diffs) {
    // The try stands inside the loop so that one bad path is printed and the remaining programs
    // still get their wrappers.
    try {
      const std::string container_path = "/" + cups_paths::relative_inside(exec_path, package_path);
      std::string target_path = container_path;
      if (container_path.starts_with("/usr/lib/cups/")) {
        // A program at <package_path>/usr/lib/cups/filter/foo keeps the container path
        // /usr/lib/cups/filter/foo, while its host path becomes HOST_CUPS_LIB followed by
        // /filter/foo. Programs elsewhere have the same path on both sides.
        target_path = std::string(HOST_CUPS_LIB) + "/" +
                      cups_paths::relative_inside(exec_path, package_path + "/usr/lib/cups");
      }
      // This looks at the text of the path alone and passes over programs such as /usr/bin/foo
      // quietly. Links that lead into /usr are caught further down.
      if (target_path.starts_with("/usr")) continue;
      // A companion written by an earlier export is no program of the driver's.
      if (exec_path.ends_with(kCompanionSuffix) &&
          files::exists_unfollowed(
              exec_path.substr(0, exec_path.size() - kCompanionSuffix.size()))) {
        // The suffix alone does not decide: foo.velm is passed over only when foo stands beside
        // it, otherwise it is handled like any other program.
        continue;
      }
      // On a merged-usr host /lib/... is /usr/lib/...: the host's /usr is never written.
      if (files::relative_to("/usr", real_parent(target_path))) {
        // Thrown before the generator runs, so neither companion nor wrapper is written; the catch
        // below prints the reason.
        throw std::invalid_argument(target_path + " lies in /usr on this host");
      }
      // The generator may itself append the companion to cups_files, so the companion's path comes
      // before that of the wrapper added below.
      const std::string velm_exec = create_velm_exec_script(
          package_name, package_path, container_path, target_path, cups_files);
      if (!velm_exec.empty()) cups_files.push_back(velm_exec);
    } catch (const std::exception& e) {
      print_line("handler_cups_exec " + exec_path + " : " + e.what());
    }
  }
}

std::string DriverPackage::create_filter_script(const std::string& package_name,
                                                const std::string& package_path,
                                                const std::string& filter_path,
                                                const std::string& target_path,
                                                std::vector<std::string>& cups_files) {
  const std::string companion = package_path + "/" + filter_path + kCompanionSuffix;
  try {
    // The wrapper's own argv[0] does not travel through velm run, and CUPS hands a filter the
    // printer name there, so the companion restores it from PRINTER. exec replaces the shell,
    // which lets signals and the exit status belong to the filter itself.
    write_companion(package_path, filter_path,
                    "#!/bin/bash\nexec -a \"$PRINTER\" " + quoted(filter_path) + " \"$@\"", 0755,
                    true);
    // Reached only after the write succeeded, so the list names no companion that was never made.
    cups_files.push_back(companion);
  } catch (const std::exception&) {
    print_line("processing cups filter error");
  }
  // A free path gets its directories made. An existing file is kept when it lies in the host's
  // CUPS tree or belongs to a host package; any other one is replaced, which lets a repeated
  // export refresh its wrapper.
  if (!files::exists_unfollowed(target_path)) {
    fs::create_directories(fs::path(target_path).parent_path());
  } else if (target_path.find(HOST_CUPS_LIB) != std::string::npos) {
    return "";
  } else if (owned_by_host_package(target_path)) {
    return "";  // the host's own file stays
  }
  // The path given to velm run is the one inside the environment, without package_path. A job thus
  // goes from this wrapper through velm run to the companion, and from there to the filter.
  if (!write_host_wrapper(target_path,
                          "#!/bin/bash\n/usr/bin/velm run --redirect_io " + bare(package_name) +
                              " " + quoted(filter_path + kCompanionSuffix) + " \"$@\"\n",
                          0755)) {
    return "";
  }
  return target_path;
}

std::string DriverPackage::create_backend_script(const std::string& package_name,
                                                 const std::string& package_path,
                                                 const std::string& backend_path,
                                                 const std::string& target_path,
                                                 std::vector<std::string>& cups_files) {
  const std::string companion = package_path + "/" + backend_path + kCompanionSuffix;
  try {
    // As for filters, but argv[0] becomes the device URI, where a CUPS backend expects it. The
    // directory is not made, since the backend itself already lies in it.
    write_companion(package_path, backend_path,
                    "#!/bin/bash\nexec -a \"$DEVICE_URI\" " + quoted(backend_path) + " \"$@\"",
                    0700, false);
    cups_files.push_back(companion);
  } catch (const std::exception&) {
    print_line("processing cups backend error");
  }
  // Stricter than for filters: whatever stands at the target stays, even an earlier wrapper, and
  // nothing is returned for recording.
  if (files::exists_unfollowed(target_path)) return "";
  // A failure here throws out of the generator and is caught for this one program in
  // handler_cups_exec.
  fs::create_directories(fs::path(target_path).parent_path());
  // 0700: CUPS runs a backend that others cannot execute as root.
  if (!write_host_wrapper(target_path,
                          "#!/bin/bash\n/usr/bin/velm run --redirect_io " + quoted(package_name) +
                              " " + quoted(backend_path + kCompanionSuffix) + " \"$@\"\n",
                          0700)) {
    return "";
  }
  return target_path;
}

// Takes the same parameters as the other two generators so that handler_cups_exec can call it in
// the same way. There is no companion: the wrapper starts the driver program directly and leaves
// argv[0] alone.
std::string DriverPackage::create_driver_script(const std::string& package_name,
                                                const std::string& /*package_path*/,
                                                const std::string& driver_path,
                                                const std::string& target_path,
                                                std::vector<std::string>& /*cups_files*/) {
  if (files::exists_unfollowed(target_path)) return "";
  fs::create_directories(fs::path(target_path).parent_path());
  if (!write_host_wrapper(target_path,
                          "#!/bin/bash\n/usr/bin/velm run --redirect_io " + bare(package_name) +
                              " " + quoted(driver_path) + " \"$@\"\n",
                          0755)) {
    return "";
  }
  return target_path;
}

}  // namespace velm
