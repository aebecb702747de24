// The module's shared part: the kept package data, the diffs against the environment's upper
// layer, and the in-tree line edits.
#include "resource/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/process/debian_name.h"
#include "common/utils/path_manager.h"

namespace velm::resource {
namespace {

using files::Fd;

// One process-wide record shared by every object of the module. A new package starts by
// overwriting it, so what was read from it belongs to the package current at that moment.
struct Kept {
  Json package_data;
  // Borrowed, not owned: the logger must outlive its use here and in each object that copied the
  // pointer.
  Logger* log = nullptr;
  // Per unpack tree: when it was extracted (its change time at the first look after the
  // package started). Files of the upper layer changed since then are this install's.
  std::map<std::string, timespec> anchors;
  // The anchor most recently taken from a tree, for objects that have no unpack tree of their own.
  std::optional<timespec> last_anchor;
};

Kept& kept() {
  static Kept k;
  return k;
}

// Writes nothing: for a module used before any job handed it a log.
class NullLogger : public Logger {
 public:
  void info(std::string_view) override {}
  void error(std::string_view) override {}
};

// An equal time counts as changed: with an anchor of 100 s 500 ns, a file at 100 s 500 ns passes
// and one at 100 s 499 ns does not.
bool not_before(const timespec& t, const timespec& anchor) {
  return t.tv_sec > anchor.tv_sec || (t.tv_sec == anchor.tv_sec && t.tv_nsec >= anchor.tv_nsec);
}

// The first successful look at a tree fixes its anchor; later calls return the stored value even
// if the tree has changed since. A failed lstat stores nothing, so a later call tries again.
std::optional<timespec> anchor_of(const std::string& unpack_path) {
  Kept& k = kept();
  if (unpack_path.empty()) return k.last_anchor;
  if (auto it = k.anchors.find(unpack_path); it != k.anchors.end()) return it->second;
  struct stat st {};
  if (::lstat(unpack_path.c_str(), &st) != 0) return std::nullopt;
  k.anchors[unpack_path] = st.st_ctim;
  k.last_anchor = st.st_ctim;
  return st.st_ctim;
}

std::string upper_of(const std::string& base_env) {
  return std::string(PathManager::PACKAGE_SAVE_PATH) + base_env + "/upper";
}

// `key`'s command, run through VELM_RUN; the characters systemd reads as prefixes stay first.
std::string through_velm(const std::string& value, const std::string& package_name) {
  std::size_t start = 0;
  while (start < value.size() &&
         std::string_view("-@:+!").find(value[start]) != std::string::npos) {
    ++start;
  }
  // For package foo, "-/usr/bin/bar --x" has start 1 and becomes "-/usr/bin/velm run foo
  // /usr/bin/bar --x". A command already wrapped is returned unchanged, so a repeated edit does
  // not wrap it twice.
  const std::string command = value.substr(start);
  if (command.starts_with(std::string(VELM_RUN) + " ")) return value;
  return value.substr(0, start) + VELM_RUN + " " + package_name + " " + command;
}

// The unpack tree has `rel`, or its other name on a merged-/usr system (lib/x and usr/lib/x).
bool shipped(const std::string& unpack_path, const std::string& rel) {
  // lstat, so a link counts as shipped even when its target does not exist.
  struct stat st {};
  if (::lstat((unpack_path + "/" + rel).c_str(), &st) == 0) return true;
  const std::string other = rel.starts_with("usr/") ? rel.substr(4) : "usr/" + rel;
  return ::lstat((unpack_path + "/" + other).c_str(), &st) == 0;
}

}  // namespace

void Resource::set_package_data_for_all_children(const Json& package_data, Logger& log) {
  Kept& k = kept();
  k.package_data = package_data;
  k.log = &log;
  // Forgotten so that an unpack path used again by the next package gets a fresh anchor.
  k.anchors.clear();
  k.last_anchor.reset();
}

const Json& Resource::package_data() { return kept().package_data; }

// Leaves base_env and unpack_path empty, which makes edit_lines work out the tree from each file's
// path.
Resource::Resource(Logger& log) : log_(&log) {}

Resource::Resource(std::string base_env_, std::string unpack_path_)
    : base_env(std::move(base_env_)), unpack_path(files::tidy(unpack_path_)), log_(kept().log) {
  (void)anchor_of(unpack_path);
}

Logger& Resource::log() const {
  static NullLogger none;
  return log_ ? *log_ : none;
}

Paths Resource::diff(const std::vector<const char*>& dirs, bool also_shipped,
                     const std::vector<std::string>& suffixes) const {
  Paths out;
  const std::string upper = upper_of(base_env);
  const std::optional<timespec> anchor = anchor_of(unpack_path);
  for (const char* dir : dirs) {
    // Drops the leading slash, since the walk and the shipped check use paths relative to a root:
    // "/usr/bin" becomes "usr/bin".
    const std::string start = files::tidy(dir).substr(1);
    files::walk_top_down(upper, start, [&](files::WalkDir& w) {
      const std::string at = w.rel.empty() ? start : start + "/" + w.rel;
      for (const std::string& name : w.others) {
        const std::string rel = at + "/" + name;
        bool wanted = suffixes.empty();
        for (const std::string& suffix : suffixes) wanted = wanted || name.ends_with(suffix);
        if (!wanted) continue;
        struct stat st {};
        if (::lstat((upper + "/" + rel).c_str(), &st) != 0) continue;
        // The change time is compared because, unlike the modification time, it cannot be set back
        // by unpacking. Without an anchor this filter is off.
        if (anchor && !not_before(st.st_ctim, *anchor)) continue;
        // With an empty unpack_path the lookup would start at "/" and test the host's own files,
        // hence the guard.
        if (!also_shipped && !unpack_path.empty() && shipped(unpack_path, rel)) continue;
        out.emplace_back(upper + "/" + rel);
      }
      return true;
    });
  }
  return out;
}

void Resource::edit_lines(const fs::path& path, const std::string& package_name,
                          const std::string& key, const std::vector<std::string>& drop) const {
  const std::string shown = path.string();
  // Without an unpack tree of its own the object edits staged files: their tree is
  // /tmp/<name>.
  std::string tree = unpack_path;
  if (tree.empty()) {
    const auto parts = files::components(shown);
    // "/tmp/foo/a" has the parts "/", "tmp", "foo" and "a", giving the tree /tmp/foo; "/tmp/foo"
    // alone has three and is refused.
    if (parts.size() > 3 && parts[0] == "/" && parts[1] == "tmp" && parts[2] != "..") {
      tree = "/tmp/" + parts[2];
    }
  }
  const std::optional<std::string> rel = files::relative_to(tree, files::tidy(shown));
  if (tree.empty() || !rel || rel->empty()) {
    log().error(shown + " lies outside " + (tree.empty() ? "/tmp/<package>" : tree) +
                "; not edited");
    return;
  }
  // The name goes unquoted into a command line, where a space would split it into further
  // arguments.
  if (!process::is_debian_package_name(package_name)) {
    log().error("no package name to run " + shown + " with; not edited");
    return;
  }
  Fd rootfd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) return;
  std::optional<files::Entry> entry =
      files::locate_in_root(rootfd.get(), *rel, files::Links::kRefuse);
  if (!entry) {
    if (errno == ELOOP || errno == EXDEV) log().error(shown + " lies behind a link; not edited");
    return;
  }
  // Opened relative to the directory already located, so the path is not resolved again.
  // O_NONBLOCK keeps a FIFO from blocking the open before the file type check.
  Fd fd(::openat(entry->dir.get(), entry->name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) log().error(shown + " is a link; not edited");
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a directory: nothing to do
  const std::string text = files::read_all(fd.get(), shown);
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    const bool has_end = end != std::string::npos;
    if (!has_end) end = text.size();
    std::string line = text.substr(from, end - from);
    // After a last line without a newline this is one past the size, which ends the loop; has_end
    // then keeps the output without one too.
    from = end + 1;
    bool dropped = false;
    for (const std::string& d : drop) dropped = dropped || line.starts_with(d);
    // Dropping comes before rewriting and takes the line's newline with it.
    if (dropped) continue;
    if (line.starts_with(key)) line = key + through_velm(line.substr(key.size()), package_name);
    out += line;
    if (has_end) out += "\n";
  }
  // Unchanged text is not written back, so the file stays untouched.
  if (out != text) files::replace_file(entry->dir.get(), entry->name, out, &st, false, shown);
}

void Resource::edit_vp_desktop_file(const std::string& package_name, const Paths& desktops_list) {
  // Matching is by line start, whatever the section, so Exec= lines of extra actions are rewritten
  // too. "TryExec=" does not start with "Exec=" and needs its own entry.
  for (const fs::path& p : desktops_list) edit_lines(p, package_name, "Exec=", {"TryExec="});
}

}  // namespace velm::resource
