/*
 * Finds what an install adds to the CUPS directories of an environment by walking a fixed set of
 * directories twice and comparing the relative keys of the files. cups_pre_install stores the
 * first scan in the object; diff_cups_files makes the second one after the install and needs that
 * stored scan. Records are matched purely by position, group by group and directory by directory,
 * so both scans must use the same table in the same order. Failures below a directory that opened
 * cost only the entry concerned, never the whole scan.
 */
#include "common/package/driver_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/package/cups_paths.h"
#include "common/utils/shell_utils.h"
#include "common/whitelist/whitelist.h"

namespace velm {
namespace {

using files::Fd;

// The outer order must follow CupsGroup and the pointer arrays in both operator[] below, since a
// bare index links them.
const std::array<std::vector<std::string>, kCupsGroups> kGroupDirs = {{
    {"usr/share/ppd", "usr/local/share/ppd", "opt/share/ppd", "usr/share/cups/model"},
    {"usr/lib/cups/filter"},
    {"usr/share/cups/mime", "etc/cups"},
    {"usr/lib/cups/backend"},
    {"usr/share/cups/drv"},
    {"usr/lib/cups/driver"},
    {"usr/share/cups/ppd-updaters"},
}};

// An empty `dir` stands for the start of the walk, so keys get no leading slash: "" and "vendor"
// give "vendor", then "vendor" and "x.ppd" give "vendor/x.ppd".
std::string below(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The directory a walk starts from, taken inside the environment when it lies there: a group
// directory linked to a host directory lists nothing of the host.
Fd open_start(const std::string& path, const std::string& package_path) {
  const auto rel = files::relative_to(package_path, path);
  if (!rel) return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd rootfd(::open(package_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return Fd();
  return files::open_in_root(rootfd.get(), *rel, O_RDONLY | O_DIRECTORY, files::Links::kInRoot);
}

// The names of an open directory in listing order; throws when the listing fails.
std::vector<std::string> listing(Fd dir, const std::string& shown) {
  DIR* d = ::fdopendir(dir.get());
  // fdopendir owns the descriptor only on success, so `dir` lets go of it after this check and
  // still closes it when the call fails.
  if (!d) files::throw_errno("cannot list " + shown);
  dir.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  // Saved at once, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) files::throw_errno(err, "cannot list " + shown);
  return names;
}

// Follows links as the host sees them; a dangling link counts as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk_error(const std::string& path, const std::string& what) {
  print_line("record_file_path " + path + " : " + what);
}

}  // namespace

std::string cups_paths::normal_path(const std::string& path) {
  // Purely textual apart from the working directory: "/a/b/../c" becomes "/a/c" even if "b" is a
  // link.
  return files::tidy(std::filesystem::absolute(path).lexically_normal().string());
}

std::string cups_paths::relative_inside(const std::string& path, const std::string& base) {
  const auto rel = files::relative_to(normal_path(base), normal_path(path));
  // An empty result means `path` is `base` itself, which is refused too: callers need a name below
  // it.
  if (!rel || rel->empty()) throw std::invalid_argument(path + " does not lie inside " + base);
  return *rel;
}

const std::vector<std::string>& cups_group_dirs(CupsGroup group) { return kGroupDirs.at(group); }

std::vector<CupsRecord>& CupsSnapshot::operator[](std::size_t group) {
  std::vector<CupsRecord>* all[] = {&ppd_records,         &filter_records, &mime_records,
                                    &backend_records,     &drv_records,    &driver_records,
                                    &ppd_updaters_records};
  // The index is not checked here; it must be below kCupsGroups.
  return *all[group];
}

const std::vector<CupsRecord>& CupsSnapshot::operator[](std::size_t group) const {
  // Casting const away is harmless, as the other overload only selects a member and changes
  // nothing.
  return const_cast<CupsSnapshot&>(*this)[group];
}

std::vector<std::string>& CupsDiffs::operator[](std::size_t group) {
  std::vector<std::string>* all[] = {&ppd_diffs, &filter_diffs, &mime_diffs,        &backend_diffs,
                                     &drv_diffs, &driver_diffs, &ppd_updaters_diffs};
  return *all[group];
}

DriverPackage::DriverPackage() = default;

CupsRecord DriverPackage::record_file_path(const std::string& path,
                                           const std::string& package_path) {
  CupsRecord record;
  Fd start = open_start(path, package_path);
  if (!start) return record;  // a directory the install has not made (yet)
  // Directories still to walk, relative to the start, the next one last.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir_path = below(path, rel);
    // Deeper directories are opened relative to `start`, which therefore stays open for the whole
    // walk. No link is followed here, so a directory replaced by a link since it was listed is
    // reported instead of entered.
    Fd dir = rel.empty()
                 ? files::duplicate(start.get())
                 : files::open_in_root(start.get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                       files::Links::kRefuse);
    std::vector<std::string> names;
    try {
      if (!dir) files::throw_errno("cannot open " + dir_path);
      // The listing reads through a second descriptor; `dir` stays for the entries' types.
      names = listing(files::duplicate(dir.get()), dir_path);
    } catch (const std::exception& e) {
      walk_error(dir_path, e.what());
      continue;
    }
    std::vector<std::string> subdirs;
    for (const std::string& name : names) {
      const std::string key = below(rel, name);
      const std::string full = path + "/" + key;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_error(full, std::strerror(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(key);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // An absolute link is looked up on the host here. One whose directory exists only inside
        // the environment passes this test and is dropped after resolve_link below.
        if (is_directory(full)) continue;  // as the host resolves it: never entered
        std::string target;
        try {
          target = resolve_link(full, package_path).string();
        } catch (const std::exception& e) {
          walk_error(full, e.what());
          continue;
        }
        struct stat t {};
        if (::stat(target.c_str(), &t) != 0 || S_ISDIR(t.st_mode)) continue;
      }
      record.push_back({key, full});
    }
    // Pushed in reverse because the walk pops from the back: subdirectories a, b are stored as b,
    // a, so a and everything below it come before b.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(*it);
  }
  return record;
}

CupsSnapshot DriverPackage::scan_cups_files(const std::string& package_path) {
  CupsSnapshot snapshot;
  // Removes one trailing slash: "/env/" gives "/env/usr/share/ppd", not "/env//usr/share/ppd".
  const std::string root =
      package_path.ends_with('/') ? package_path.substr(0, package_path.size() - 1) : package_path;
  for (std::size_t group = 0; group < kCupsGroups; ++group) {
    for (const std::string& dir : kGroupDirs[group]) {
      // A missing directory still adds an empty record. Without it, later directories of the group
      // would shift and be compared with the wrong one.
      snapshot[group].push_back(record_file_path(root + "/" + dir, package_path));
    }
  }
  return snapshot;
}

void DriverPackage::set_record_cups_files(CupsSnapshot snapshot) {
  cups_records_ = std::move(snapshot);
}

void DriverPackage::cups_pre_install(const std::string& package_path) {
  set_record_cups_files(scan_cups_files(package_path));
}

std::vector<std::string> DriverPackage::diff_records(const std::vector<CupsRecord>& before_records,
                                                     const std::vector<CupsRecord>& after_records) {
  std::vector<std::string> added;
  for (std::size_t i = 0; i < before_records.size() && i < after_records.size(); ++i) {
    std::unordered_set<std::string> before;
    // The set is rebuilt for each pair, so a key known in one directory of the group still counts
    // as new in another.
    for (const CupsEntry& entry : before_records[i]) before.insert(entry.key);
    for (const CupsEntry& entry : after_records[i]) {
      // Only the key decides: {a.ppd} before and {a.ppd, v/b.ppd} after yields the path of
      // v/b.ppd, while an a.ppd overwritten in place goes unreported.
      if (!before.contains(entry.key)) added.push_back(entry.path);
    }
  }
  return added;
}

CupsDiffs DriverPackage::diff_cups_files(const std::string& package_path) const {
  if (!cups_records_) throw CupsSnapshotMissing();
  const CupsSnapshot after = scan_cups_files(package_path);
  CupsDiffs diffs;
  for (std::size_t group = 0; group < kCupsGroups; ++group) {
    diffs[group] = diff_records((*cups_records_)[group], after[group]);
  }
  return diffs;
}

}  // namespace velm
