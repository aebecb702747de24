// The export of a package's resources: the driver, the one routine every handler runs from its
// row, and the host desktop entries put into the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/fs/walk.h"
#include "common/json/json.h"
#include "common/process/run.h"
#include "common/text/ascii.h"
#include "common/text/os_error.h"
#include "common/text/printed.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"
#include "install/install/install.h"
#include "resource/resource.h"

namespace velm {
namespace {

using files::Fd;
using P = PathManager;
using resource::Paths;

// The one package whose icons drop one more leading component.
constexpr const char* ICON_INDEX4_PACKAGE = "com.czur.scanner";

std::string vp_root() { return files::dirname(P::VP_DEBIAN_PATH); }

[[noreturn]] void throw_os_error(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), text::os_error(err, path));
}

// Which host databases read what the package exported.
struct Refreshes {
  bool desktops = false;
  bool mime = false;
  bool udev = false;
};

Refreshes refreshes_for(const InstallState& self, const std::string& prefix) {
  const std::string applications = prefix + P::APPLICATIONS_PATH + "/";
  const std::string mime = prefix + P::MIME_PATH + "/";
  Refreshes r;
  const auto look = [&](const std::string& path) {
    if (path.starts_with(applications)) r.desktops = true;
    if (path.starts_with(mime)) r.mime = true;
    for (const char* rules : {P::ETC_UDEV_PATH, P::USR_UDEV_PATH, P::LIB_UDEV_PATH}) {
      if (path.starts_with(std::string(rules) + "/") || path.starts_with(prefix + rules + "/")) {
        r.udev = true;
      }
    }
  };
  for (const std::string& path : self.list_files) look(path);
  // A dependency's entries go to the host too, recorded under their owner.
  for (const auto& [owner, files] : self.depends_list_files) {
    for (const std::string& path : files.files) look(path);
  }
  return r;
}

// A directory of the unpack tree to scan.
struct Scan {
  const char* dir;
  // The theme: the "apps" directory below each of its entries, where both exist, no word when
  // they do not.
  bool apps_below = false;
};

// One list of a handler: what the module found in the environment, the directories whose
// entries join it, and the object's edit of it.
struct Group {
  const Paths* resolved = nullptr;
  std::vector<Scan> scans = {};
  Paths* list = nullptr;
  std::function<void()> edit = nullptr;
};

// Where a handler stands in the common sequence.
struct Row {
  std::vector<Group> groups = {};
  const char* suffix = nullptr;  // only names ending so are taken
  bool dedupe = true;
  bool icons = false;
  int index = 3;
  std::function<void()> after_dedupe = nullptr;
  std::function<void()> after_copy = nullptr;
  std::function<void(const fs::path&)> copy = nullptr;  // in place of the plain copy
};

// Appends the entries of the open directory `fd` (shown as `shown`) to `list`.
void append_listing(int fd, const std::string& shown, const char* suffix, Paths& list) {
  std::vector<std::string> names;
  if (!files::read_dir_names(fd, names)) throw_os_error(errno, shown);
  for (const std::string& name : names) {
    if (suffix && !name.ends_with(suffix)) continue;
    list.emplace_back(shown + "/" + name);
  }
}

void refuse_link(Logger& log, const std::string& shown, const std::string& unpack_path) {
  log.error(shown + " lies behind a link or outside " + unpack_path + "; not scanned");
}

// Step 4 for one directory: a missing one holds nothing to export (most packages lack most of
// them), so it is passed over without a word; one reached through a link is not scanned; every
// other failure propagates.
void scan(Logger& log, const std::string& unpack_path, const Scan& s, const char* suffix,
          Paths& list) {
  const std::string shown = unpack_path + s.dir;
  Fd rootfd(::open(unpack_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) {
    if (errno == ENOENT) return;
    throw_os_error(errno, unpack_path);
  }
  Fd fd =
      files::open_in_root(rootfd.get(), s.dir + 1, O_RDONLY | O_DIRECTORY, files::Links::kRefuse);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return;
    if (err == ELOOP || err == EXDEV) return refuse_link(log, shown, unpack_path);
    throw_os_error(err, shown);
  }
  if (!s.apps_below) return append_listing(fd.get(), shown, suffix, list);

  std::vector<std::string> names;
  if (!files::read_dir_names(fd.get(), names)) throw_os_error(errno, shown);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string size_dir = shown + "/" + name;
    if (S_ISLNK(st.st_mode)) {
      refuse_link(log, size_dir, unpack_path);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string apps = name + "/apps";
    if (::fstatat(fd.get(), apps.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      refuse_link(log, size_dir + "/apps", unpack_path);
      continue;
    }
    Fd appsfd(::openat(fd.get(), apps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!appsfd) throw_os_error(errno, size_dir + "/apps");
    append_listing(appsfd.get(), size_dir + "/apps", suffix, list);
  }
}

void dedupe(Paths& list) {
  Paths out;
  for (const fs::path& p : list) {
    bool seen = false;
    for (const fs::path& q : out) seen = seen || q == p;
    if (!seen) out.push_back(p);
  }
  list = std::move(out);
}

// The handler contract: every step for each group before the next step.
void run_row(InstallState& self, const std::string& unpack_path, const Row& row) {
  Logger& log = *self.log;
  for (const Group& g : row.groups) {
    if (!g.resolved) continue;
    for (const fs::path& entry : *g.resolved) ShellUtils::resolve_copy(entry, unpack_path);
  }
  for (const Group& g : row.groups) {
    for (const Scan& s : g.scans) scan(log, unpack_path, s, row.suffix, *g.list);
  }
  if (row.dedupe) {
    for (const Group& g : row.groups) dedupe(*g.list);
  }
  if (row.after_dedupe) row.after_dedupe();
  for (const Group& g : row.groups) {
    if (g.edit) g.edit();
  }
  const bool ostree = HostMessage::is_ostree();
  for (const Group& g : row.groups) {
    for (const fs::path& entry : *g.list) {
      if (row.copy) {
        row.copy(entry);
      } else {
        ShellUtils::velm_vp_cp(entry, ostree, row.icons, row.index, &log);
      }
    }
  }
  if (row.after_copy) row.after_copy();
}

std::string printed(const Paths& list) {
  std::vector<std::string> texts;
  for (const fs::path& p : list) texts.push_back(p.string());
  return text::printed(texts);
}

std::string upper_of(const InstallState& self) {
  return std::string(P::PACKAGE_SAVE_PATH) + self.base_env + "/upper";
}

// The directories of the opt-directory file, each inside the environment: absolute, without
// "..". What does not pass is logged when `log` is given, and left out.
std::vector<std::string> opt_directories(Logger* log) {
  const Json value = ConfigManager::get_config_json(P::VELM_CONTAINER_OPT_PATH);
  std::vector<std::string> out;
  if (!value.is_array()) {
    if (log) {
      log->error(std::string(P::VELM_CONTAINER_OPT_PATH) +
                 " holds no JSON array of directories; not used");
    }
    return out;
  }
  for (const Json& item : value) {
    if (!item.is_string()) {
      if (log) log->error("opt directory " + item.dump() + " is no text; skipped");
      continue;
    }
    const std::string dir = item.get<std::string>();
    bool climbs = false;
    for (const std::string& part : files::components(dir)) climbs = climbs || part == "..";
    if (!dir.starts_with("/") || climbs) {
      if (log)
        log->error("opt directory " + text::printed(dir) +
                   " is not inside the environment; skipped");
      continue;
    }
    out.push_back(dir);
  }
  return out;
}

// The extension of a file name for the icon test: from the last dot on, lower-cased; none when
// only dots stand before that dot.
std::string icon_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  if (name.find_first_not_of('.') >= dot) return "";
  return text::lower(name.substr(dot));
}

bool in_record(const Json& record, const std::string& path) {
  if (!record.is_object() || !record.contains("file") || !record["file"].is_array()) return false;
  for (const Json& f : record["file"]) {
    if (f.is_string() && f.get<std::string>() == path) return true;
  }
  return false;
}

std::set<std::string> record_files(const Json& record) {
  std::set<std::string> files;
  if (record.is_object() && record.contains("file") && record["file"].is_array()) {
    for (const Json& f : record["file"]) {
      if (f.is_string()) files.insert(f.get<std::string>());
    }
  }
  return files;
}

// The host paths that the package's host-side package of an earlier install holds.
std::set<std::string> dpkg_listed_paths(const std::string& package) {
  std::set<std::string> own;
  const process::RunResult listed = process::run({"dpkg-query", "-L", package});
  if (listed.status == 0) {
    std::size_t from = 0;
    while (from < listed.output.size()) {
      std::size_t end = listed.output.find('\n', from);
      if (end == std::string::npos) end = listed.output.size();
      own.insert(listed.output.substr(from, end - from));
      from = end + 1;
    }
  }
  return own;
}

// dpkg puts the host-side package's files over whatever lies at their paths, and a removal
// then deletes them: an admin's rule, unit or entry, or another package's file. Every file of
// the tree whose host path already holds something that is not this package's own leaves the
// tree, with a logged line, before anything of the tree reaches the host.
void drop_foreign_paths(Logger& log, const std::string& tree, const std::string& package,
                        const Json& record) {
  std::vector<std::string> held;
  files::walk_top_down(tree, "", [&](files::WalkDir& w) {
    if (w.rel.empty()) std::erase(w.dirs, std::string("DEBIAN"));
    const std::string at = w.rel.empty() ? "" : w.rel + "/";
    for (const std::string& name : w.others) held.push_back(at + name);
    // A link to a directory is listed with the directories but lands on the host as a link.
    for (const std::string& name : w.dirs) {
      struct stat st {};
      const std::string path = tree + "/" + at + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) held.push_back(at + name);
    }
    return true;
  });
  // The package's own paths: the files of its record, then those of its host-side package, asked
  // of dpkg at the first taken path outside the record (a reinstall finds its paths there).
  std::optional<std::set<std::string>> recorded;
  std::optional<std::set<std::string>> listed;
  for (const std::string& rel : held) {
    const std::string host = "/" + rel;
    if (!files::exists_unfollowed(host)) continue;
    if (!recorded) recorded = record_files(record);
    if (recorded->contains(host)) continue;
    if (!listed) listed = dpkg_listed_paths(package);
    if (listed->contains(host)) continue;
    log.error(host + " already exists on the host and is not " + package + "'s; not exported");
    if (::unlink((tree + "/" + rel).c_str()) != 0 && errno != ENOENT) {
      throw_os_error(errno, tree + "/" + rel);
    }
  }
}

// One rule line with every key that starts a program (RUN, RUN{program}, PROGRAM,
// IMPORT{program}) running it through velm run inside the package's environment; absent when
// the line does not read as a rule, since udev might still take a program from it.
std::optional<std::string> rule_through_velm(const std::string& line, const std::string& run) {
  std::string out;
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at;
  };
  while (i < line.size()) {
    const std::size_t start = i;
    i = blank(i);
    if (i < line.size() && line[i] == ',') i = blank(i + 1);
    if (i == line.size()) break;
    const std::size_t key_at = i;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
      ++i;
    const std::string key = line.substr(key_at, i - key_at);
    std::string attr;
    if (i < line.size() && line[i] == '{') {
      const std::size_t close = line.find('}', i);
      if (close == std::string::npos) return std::nullopt;
      attr = line.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    if (key.empty()) return std::nullopt;
    i = blank(i);
    std::size_t op = 0;
    for (const char* o : {"==", "!=", "+=", "-=", ":=", "="}) {
      if (line.compare(i, std::strlen(o), o) == 0) {
        op = std::strlen(o);
        break;
      }
    }
    if (op == 0) return std::nullopt;
    i = blank(i + op);
    if (i == line.size() || line[i] != '"') return std::nullopt;
    const std::size_t close = line.find('"', i + 1);
    if (close == std::string::npos) return std::nullopt;
    std::string value = line.substr(i + 1, close - i - 1);
    const bool program = (key == "RUN" && (attr.empty() || attr == "program")) ||
                         key == "PROGRAM" || (key == "IMPORT" && attr == "program");
    if (program && !value.starts_with(run)) value = run + value;
    out += line.substr(start, i - start) + "\"" + value + "\"";
    i = close + 1;
  }
  return out + line.substr(std::min(i, line.size()));
}

// An exported rule is run by the host's udev as root: the programs it starts run inside the
// package's environment, through velm run, never on the host itself. A line that cannot be
// read as a rule is left out, logged. Only a regular file of the unpack tree is edited.
void rules_through_velm(Logger& log, const std::string& unpack_path, const fs::path& rule,
                        const std::string& package) {
  const std::string shown = rule.string();
  if (!shown.ends_with(".rules")) return;  // udev reads nothing else
  const std::optional<std::string> rel =
      files::relative_to(files::tidy(unpack_path), files::tidy(shown));
  if (!rel || rel->empty()) return;
  Fd rootfd(::open(unpack_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) return;
  std::optional<files::Entry> entry =
      files::locate_in_root(rootfd.get(), *rel, files::Links::kRefuse);
  if (!entry) return;
  Fd fd(::openat(entry->dir.get(), entry->name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A rule that is no file of the tree is not exported as a rule that starts programs.
    log.error(shown + " is not a regular file of " + unpack_path + "; not exported");
    ::unlinkat(entry->dir.get(), entry->name.c_str(), 0);
    return;
  }
  const std::string text = files::read_all(fd.get(), shown);
  const std::string run = std::string(resource::VELM_RUN) + " " + package + " ";
  std::string out;
  std::string logical;
  std::size_t number = 0;  // of the physical line
  std::size_t starts = 1;  // where the rule being read starts
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (logical.empty()) starts = number + 1;
    ++number;
    // A backslash at the end continues the rule on the next line.
    if (line.ends_with('\\')) {
      logical += line.substr(0, line.size() - 1);
      if (from < text.size()) continue;
      line.clear();
    }
    line = logical + line;
    logical.clear();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      out += line + "\n";
      continue;
    }
    const std::optional<std::string> guarded = rule_through_velm(line, run);
    if (guarded) {
      out += *guarded + "\n";
    } else {
      // Its text stays out of the log: the file may be anything a script linked there.
      log.error(shown + ": line " + std::to_string(starts) + " is no rule; not exported");
    }
  }
  if (out != text) files::replace_file(entry->dir.get(), entry->name, out, &st, false, shown);
}

// What the regular file at `path` holds before the export places its own there, unfollowed.
PlacedFile content_before(const std::string& path) {
  PlacedFile placed;
  placed.path = path;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return placed;
    throw_os_error(errno, path);
  }
  if (::fstat(fd.get(), &placed.like) != 0) throw_os_error(errno, path);
  if (!S_ISREG(placed.like.st_mode)) throw_os_error(EINVAL, path);
  placed.before = files::read_all(fd.get(), path);
  return placed;
}

// Puts back what each placed path held before the export, newest first.
void undo_placed(InstallState& self) {
  auto& placed = self.placed_on_host;
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    const auto& [path, before, like] = *it;
    const std::string dir = files::dirname(path);
    const std::string name = path.substr(dir.size() + 1);
    try {
      Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dirfd) files::throw_errno("cannot open " + dir);
      if (before) {
        files::replace_file(dirfd.get(), name, *before, &like, false, path);
      } else if (::unlinkat(dirfd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        files::throw_errno("cannot remove " + path);
      }
      self.log->info("the failed export took back " + path);
    } catch (const std::exception& e) {
      self.log->error(std::string("the failed export cannot take back what it placed: ") +
                      e.what());
    }
    std::erase(self.list_files, path);
  }
  placed.clear();
}

}  // namespace

void Install::exec_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.exec = std::make_shared<resource::Exec>(self.base_env, unpack_path);
  resource::Exec& e = *self.exec;
  e.postinst_diff_exec_files();
  e.edit_vp_exec(d, e.postinst_exec_list);
  if (!files::exists_unfollowed(P::VELM_CONTAINER_OPT_PATH)) return;
  for (const std::string& dir : opt_directories(self.log)) {
    e.find_exec_files(upper_of(self) + dir);
    e.edit_vp_exec(d, e.exec_list);
  }
}

void Install::icon_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.icons = std::make_shared<resource::Icon>(self.base_env, unpack_path);
  resource::Icon& o = *self.icons;
  o.postinst_diff_icon_files();
  Row row{.groups = {{&o.postinst_icon_files,
                      {{P::MIMETYPES_PATH}, {P::PIXMAPS_PATH}, {P::ICON_HICOLOR_PATH, true}},
                      &o.icons_list}},
          .icons = true,
          .index = d.package_name() == ICON_INDEX4_PACKAGE ? 4 : 3};
  run_row(self, unpack_path, row);

  if (!files::exists_unfollowed(P::VELM_CONTAINER_OPT_PATH)) return;
  const std::string upper = upper_of(self);
  Paths opt_icon_list;
  for (const std::string& dir : opt_directories(nullptr)) {
    const std::string start = dir.substr(1);
    files::walk_top_down(upper, start, [&](files::WalkDir& w) {
      std::string at = start;
      if (!w.rel.empty()) at = at.empty() ? w.rel : at + "/" + w.rel;
      for (const std::string& name : w.others) {
        if (o.constraints.contains(icon_extension(name))) {
          opt_icon_list.emplace_back(upper + (at.empty() ? "" : "/" + at) + "/" + name);
        }
      }
      return true;
    });
  }
  const bool ostree = HostMessage::is_ostree();
  for (const fs::path& f : opt_icon_list) ShellUtils::velm_vp_cp(f, ostree, true, 5, self.log);
  fs::remove(P::VELM_CONTAINER_OPT_PATH);
}

void Install::mime_postinstall(InstallState& self, Package&, const std::string& unpack_path) {
  self.mimes = std::make_shared<resource::Mime>(self.base_env, unpack_path);
  resource::Mime& o = *self.mimes;
  o.postinst_diff_mime_files();
  run_row(self, unpack_path, {.groups = {{&o.postinst_mime_list, {{P::MIME_PATH}}, &o.mime_list}}});
}

void Install::service_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.services = std::make_shared<resource::Service>(self.base_env, unpack_path);
  resource::Service& o = *self.services;
  o.postinst_diff_service_files();
  Row row{.groups = {{&o.postinst_services_list,
                      {{P::ETC_SYSTEM_PATH},
                       {P::ETC_USER_SYSTEM_PATH},
                       {P::USR_SYSTEM_PATH},
                       {P::USR_USER_SYSTEM_PATH},
                       {P::LIB_SYSTEM_PATH},
                       {P::LIB_USER_SYSTEM_PATH}},
                      &o.services_list,
                      [&] { o.edit_vp_service_file(d, o.services_list); }},
                     {&o.postinst_initd_list, {{P::ETC_INITD_PATH}}, &o.initd_services_list, [&] {
                        o.edit_vp_initd_service_file(d, o.initd_services_list);
                      }}}};
  run_row(self, unpack_path, row);
}

void Install::udev_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.rules = std::make_shared<resource::Udev>(self.base_env, unpack_path);
  resource::Udev& o = *self.rules;
  o.postinst_diff_udev_files();
  Row row{.groups = {{&o.postinst_udev_files,
                      {{P::ETC_UDEV_PATH}, {P::USR_UDEV_PATH}, {P::LIB_UDEV_PATH}},
                      &o.rules_list,
                      [&] {
                        o.edit_vp_dbus_udev_file(d, o.rules_list);
                        for (const fs::path& rule : o.rules_list) {
                          rules_through_velm(*self.log, unpack_path, rule, d.package_name());
                        }
                      }}},
          .after_dedupe = [&] { self.log->info("udev rules_list: " + printed(o.rules_list)); }};
  run_row(self, unpack_path, row);
}

void Install::desktop_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.desktops = std::make_shared<resource::Desktop>(self.base_env, unpack_path);
  resource::Desktop& o = *self.desktops;
  o.postinst_diff_desktop_files();
  const std::string name = d.package_name();
  Row row{.groups = {{&o.postinst_desktops_list,
                      {{P::APPLICATIONS_PATH}, {P::AUTOSTART_PATH}},
                      &o.desktops_list,
                      [&] { o.edit_vp_desktop_file(name, o.desktops_list); }}},
          .after_copy = [&] {
            self.log->info("postinst 处理desktop文件列表" + printed(o.desktops_list));
          }};
  run_row(self, unpack_path, row);
}

void Install::dbus_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.dbus = std::make_shared<resource::Dbus>(self.base_env, unpack_path);
  resource::Dbus& o = *self.dbus;
  o.postinst_diff_dbus_files();
  Row row{.groups = {{&o.postinst_dbus_list,
                      {{P::ETC_SYSTEM_DBUS_CONF_PATH},
                       {P::USR_SYSTEM_DBUS_CONF_PATH},
                       {P::USR_SESSION_DBUS_PATH},
                       {P::USR_SYSTEM_DBUS_PATH}},
                      &o.dbus_list,
                      [&] { o.edit_vp_dbus_service_file(d, o.dbus_list); }}}};
  run_row(self, unpack_path, row);
}

void Install::polkit_postinstall(InstallState& self, Package& d, const std::string& unpack_path) {
  self.polkit = std::make_shared<resource::Polkit>(self.base_env, unpack_path);
  resource::Polkit& o = *self.polkit;
  o.postinst_diff_polkit_files();
  const bool ostree = HostMessage::is_ostree();
  const std::string actions =
      ostree ? "/opt/system/resource/polkit-1/actions" : P::POLKIT_ACTIONS_PATH;
  const Json& record = resource::Resource::package_data();
  Row row{.groups = {{&o.postinst_polkit_list,
                      {{P::POLKIT_ACTIONS_PATH}},
                      &o.polkit_list,
                      [&] { o.edit_vp_polkit_file(d, o.polkit_list); }}},
          .suffix = ".policy",
          .copy = [&](const fs::path& entry) {
            const std::string name = entry.filename().string();
            const bool to_host =
                entry.string().find("usr/share/polkit-1/actions") != std::string::npos &&
                name.size() > 7 && name.ends_with(".policy");
            if (!to_host) return ShellUtils::velm_vp_cp(entry, ostree, false, 3, self.log);
            const std::string target = actions + "/" + name;
            // Another application's action, or the host's own, stays as it is.
            if (files::exists_unfollowed(target) && !in_record(record, target)) {
              self.log->error("policy file " + target + " is not this package's; not replaced");
              return;
            }
            bool placed_before = false;
            for (const PlacedFile& p : self.placed_on_host) placed_before |= p.path == target;
            PlacedFile before;
            try {
              before = content_before(target);
            } catch (const std::exception& e) {
              self.log->error(std::string(e.what()) + "; not replaced");
              return;
            }
            ShellUtils::velm_vp_cp(entry, ostree, false, 3, self.log);
            if (!files::exists_unfollowed(target)) return;
            if (!placed_before) self.placed_on_host.push_back(std::move(before));
            for (const std::string& have : self.list_files) {
              if (have == target) return;
            }
            self.list_files.push_back(target);
          }};
  run_row(self, unpack_path, row);
}

void Install::biometric_postinstall(InstallState& self, Package&, const std::string&) {
  self.biometrics = std::make_shared<resource::Biometric>(self.base_env);
  resource::Biometric& o = *self.biometrics;
  o.postinst_diff_biometric_files();
  run_row(self, "", {.groups = {{nullptr, {}, &o.biometric_list}}, .dedupe = false, .index = 5});
}

void Install::update_velm_desktops_to_container(InstallState& self,
                                                const std::string& package_path) {
  if (!self.desktops) return;
  const std::string prefix = HostMessage::is_ostree() ? P::BASE_VELM_PATH : "";
  Paths entries = self.desktops->desktops_list;
  dedupe(entries);
  for (const fs::path& entry : entries) {
    const auto parts = files::components(entry.string());
    if (parts.size() <= 3) continue;
    const std::string rel = files::join_components(parts, 3);
    const std::string entry_path = "/" + rel;
    const std::string host = prefix + entry_path;
    const std::string env_copy = package_path + entry_path;
    const std::string backup = env_copy + ".bak";

    // Inside the environment root: neither a link nor ".." there reaches the host.
    Fd rootfd(::open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) files::throw_errno("cannot open " + package_path);
    {
      Fd dirfd = files::make_dirs_in_root(rootfd.get(), files::dirname(rel), 0777,
                                          files::Links::kInRoot, backup);
      try {
        files::copy_from_root(rootfd.get(), rel, dirfd.get(), parts.back() + ".bak");
      } catch (const std::exception&) {
        // no copy in the environment: no backup
      }
    }
    self.list_files.push_back(backup);
    try {
      ShellUtils::copy_file_in_root(host, package_path, rel);
    } catch (const std::exception& e) {
      self.log->error(e.what());
    }
  }
}

void Install::resource_manager(InstallState& self, const Json& package_data, Package& d,
                               const std::string& unpack_path) {
  Logger& log = *self.log;
  log.info("============ 资源处理 ============");
  // An earlier install's leftovers (its DEBIAN too) would become this package's files.
  const std::string vp = vp_root();
  {
    const std::string parent = files::dirname(vp);
    Fd parentfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentfd && !files::remove_tree(parentfd.get(), "vp").complete()) {
      throw VelmError(PACKAGE_INSTALL_FAIL, log, "清理vp目录失败: " + vp);
    }
  }
  resource::Resource::set_package_data_for_all_children(package_data, log);
  const bool ostree = HostMessage::is_ostree();
  self.placed_on_host.clear();
  // Until the host-side package is in, what the export put on the host itself is in no record:
  // a failure takes it back.
  try {
    for (const fs::path& h5 : resource::Html(d, unpack_path).h5_list) {
      ShellUtils::velm_vp_cp(h5, ostree, false, 3, &log);
    }
    const std::string merge = std::string(P::PACKAGE_SAVE_PATH) + self.base_env + "/merge";

    exec_postinstall(self, d, unpack_path);
    icon_postinstall(self, d, unpack_path);
    mime_postinstall(self, d, unpack_path);
    service_postinstall(self, d, unpack_path);
    udev_postinstall(self, d, unpack_path);
    desktop_postinstall(self, d, unpack_path);
    dbus_postinstall(self, d, unpack_path);
    polkit_postinstall(self, d, unpack_path);
    biometric_postinstall(self, d, unpack_path);

    update_velm_desktops_to_container(self, merge);
    if (!ostree) drop_foreign_paths(log, vp, d.package_name(), package_data);
    _update_list_files(self, vp, d);
    resource::VpManager(d, self.desktops ? self.desktops->desktops_list : Paths{});
  } catch (...) {
    undo_placed(self);
    throw;
  }
  for (const std::string& placed : d.vp_list) self.list_files.push_back(placed);

  const std::string prefix = ostree ? P::BASE_VELM_PATH : "";
  // Each refresh reads one kind of exported file; one whose kind the package did not export
  // would rebuild the same database, so it is left out (update-mime-database alone takes
  // seconds on a full database). The desktop and mime databases are nobody's during the batch:
  // they wait for its last package, whose export rebuilds them before its page-cache drop, while
  // what they read is still in memory. The udev rules are reloaded now, before the package's
  // deferred services start, which may need the devices they set up.
  const Refreshes refresh = refreshes_for(self, prefix);
  self.refresh_desktops = self.refresh_desktops || refresh.desktops;
  self.refresh_mime = self.refresh_mime || refresh.mime;
  if (refresh.udev) {
    // Without a udev daemon (a container or chroot host, early boot) nothing reloads: the rules
    // are in place and the daemon reads them when it starts; a replay would reach no one.
    const auto [status, output] = ShellUtils::run_command_status_output("udevadm control --reload");
    if (status == 0) {
      ShellUtils::run_command("udevadm trigger -s usb --action=add");
    } else {
      self.log->warning(
          "udev 规则未重新加载（没有 udev 守护进程应答）: udevadm control --reload, 退出状态 " +
          std::to_string(status) + (output.empty() ? "" : ": " + output));
    }
  }
  if (self.last_of_batch) refresh_host_databases(self);
}

void Install::refresh_host_databases(InstallState& self) {
  const std::string prefix = HostMessage::is_ostree() ? P::BASE_VELM_PATH : "";
  if (std::exchange(self.refresh_desktops, false)) {
    ShellUtils::run_command("update-desktop-database " + prefix + P::APPLICATIONS_PATH);
  }
  if (std::exchange(self.refresh_mime, false)) {
    ShellUtils::run_command("update-mime-database " + prefix + "/usr/share/mime");
  }
}

}  // namespace velm
