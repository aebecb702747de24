// Repacking a driver package whose PPD files name CUPS filters by absolute path: each such
// program gets a link of its own in usr/lib/cups/filter, and the PPD line names the link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/fs/walk.h"
#include "common/package/driver_package.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/text/ascii.h"
#include "common/text/lines.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using files::Fd;

constexpr const char* FILTER_DIR = "usr/lib/cups/filter";

// The working tree of one call, removed with everything below it when the call ends.
class WorkTree {
 public:
  WorkTree() {
    const char* base = nullptr;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
        base = v;
        break;
      }
    }
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/repack_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) files::throw_errno("cannot make " + tmpl);
    path_ = tmpl;
  }
  ~WorkTree() {
    const fs::path p(path_);
    Fd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) files::remove_tree(parent.get(), p.filename().string());
  }
  WorkTree(const WorkTree&) = delete;
  WorkTree& operator=(const WorkTree&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `path` lies inside `root` once every link on it is followed on the host.
bool inside(const fs::path& root, const fs::path& path) {
  const fs::path real_root = fs::canonical(root);
  const fs::path real = fs::weakly_canonical(path);
  const auto rel = files::relative_to(real_root.string(), real.string());
  return rel.has_value();
}

struct Ppd {
  std::string path;  // the file to read and write, links resolved, inside the tree
  bool gzipped;
};

// Files below `root` whose names hold ".ppd", regular once links are followed, in walk order;
// a link that leads out of the tree is passed over.
std::vector<Ppd> find_ppds(const std::string& root) {
  std::vector<Ppd> found;
  files::walk_top_down(root, "", [&](files::WalkDir& dir) {
    for (const std::string& name : dir.others) {
      if (name.find(".ppd") == std::string::npos) continue;
      const fs::path p = fs::path(root) / dir.rel / name;
      std::error_code ec;
      if (fs::is_symlink(p, ec) && !inside(root, p)) continue;
      if (!fs::is_regular_file(p, ec)) continue;
      found.push_back({fs::weakly_canonical(p).string(), text::lower(name).ends_with(".gz")});
    }
    return true;
  });
  return found;
}

std::string read_ppd(const Ppd& ppd) {
  if (!ppd.gzipped) {
    auto bytes = files::read_file(ppd.path);
    if (!bytes) files::throw_errno(ENOENT, "cannot read " + ppd.path);
    return *bytes;
  }
  gzFile in = ::gzopen(ppd.path.c_str(), "rb");
  if (in == nullptr) files::throw_errno("cannot read " + ppd.path);
  std::string out;
  char buf[65536];
  int n;
  while ((n = ::gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int err = Z_OK;
  const char* message = ::gzerror(in, &err);
  const bool direct = ::gzdirect(in) != 0;
  ::gzclose(in);
  if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) {
    throw std::runtime_error(ppd.path + ": " + message);
  }
  if (direct) throw std::runtime_error(ppd.path + ": not in gzip format");
  return out;
}

void write_ppd(const Ppd& ppd, const std::string& bytes) {
  if (!ppd.gzipped) {
    Fd out(::open(ppd.path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!out) files::throw_errno("cannot write " + ppd.path);
    files::write_all(out.get(), bytes, "cannot write " + ppd.path);
    return;
  }
  gzFile out = ::gzopen(ppd.path.c_str(), "wb9");
  if (out == nullptr) files::throw_errno("cannot write " + ppd.path);
  const bool ok =
      bytes.empty() || ::gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())) ==
                           static_cast<int>(bytes.size());
  if (::gzclose(out) != Z_OK || !ok) throw std::runtime_error("cannot write " + ppd.path);
}

// The lines of the text, each with its LF (the last may have none); CR LF and lone CR as LF.
std::vector<std::string> lines_of(std::string_view bytes) {
  const std::string text = text::to_lf(bytes);
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  return lines;
}

// Could the line be a filter line? Only those reach the regular expression: most PPD lines
// are not, and some are long.
bool maybe_filter_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t\n\r\v\f");
  return start != std::string_view::npos && line.substr(start).starts_with("*cups");
}

// Sets the md5sums lines of the rewritten files (paths below data_dir) to their new sums, when
// the package has an md5sums file.
void update_md5sums(const std::string& data_dir, const std::vector<std::string>& changed) {
  const std::string md5sums = data_dir + "/DEBIAN/md5sums";
  const std::optional<std::string> old = files::read_file(md5sums);
  if (!old) return;
  std::vector<std::string> argv{"md5sum", "--"};
  for (const std::string& rel : changed) argv.push_back(data_dir + "/" + rel);
  const std::string sums = process::run_checked(argv, {.merge_stderr = false}).output;
  std::map<std::string, std::string> line_of;  // path below the root -> "<sum>  <path>\n"
  std::size_t from = 0;
  for (const std::string& rel : changed) {
    const std::size_t end = sums.find('\n', from);
    line_of[rel] = sums.substr(from, 32) + "  " + rel + "\n";
    from = end == std::string::npos ? sums.size() : end + 1;
  }
  std::string out;
  for (const std::string& line : lines_of(*old)) {
    const std::string path = line.size() > 34 ? std::string(text::trim(line.substr(34))) : "";
    const auto it = line_of.find(path);
    if (it == line_of.end()) {
      out += line;
      if (!out.ends_with('\n')) out += '\n';
    } else {
      out += it->second;
      line_of.erase(it);
    }
  }
  for (const auto& [path, line] : line_of) out += line;
  Fd file(::open(md5sums.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!file) files::throw_errno("cannot write " + md5sums);
  files::write_all(file.get(), out, "cannot write " + md5sums);
}

// Makes each missing directory of `rel` below `root` with mode 0755, whatever the umask: the
// directories go into the package as they are.
void make_dirs_0755(const std::string& root, const std::string& rel) {
  fs::path dir(root);
  for (const std::string& part : files::components(rel)) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0755) == 0) {
      fs::permissions(dir, fs::perms(0755));
    } else if (errno != EEXIST) {
      files::throw_errno("cannot make " + dir.string());
    }
  }
}

// Builds the package from `data_dir` to a temporary file beside `deb_path` and renames it over
// `deb_path` only when the build succeeded, keeping the old file's mode.
void build_beside(const std::string& data_dir, const std::string& deb_path) {
  const fs::path target = fs::canonical(deb_path);
  std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(tmp.data()));
  if (!fd) files::throw_errno("cannot make a file beside " + deb_path);
  try {
    fd.reset();
    process::run_checked({"dpkg-deb", "-b", data_dir, tmp});
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || ::chmod(tmp.c_str(), st.st_mode & 07777) != 0) {
      files::throw_errno("cannot keep the mode of " + deb_path);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      files::throw_errno("cannot replace " + deb_path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// The name in `filter_dir` that leads to `program`: <pkg>_<file name>, or with "-2", "-3", ...
// after it when that name is already taken by anything else (another program of the same file
// name, a file of the package), so that each line keeps its own program. Made when missing.
std::string filter_link(const fs::path& filter_dir, const std::string& pkg_name,
                        const std::string& program) {
  const std::string base = pkg_name + "_" + program.substr(program.rfind('/') + 1);
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const fs::path link_path = filter_dir / name;
    struct stat st {};
    if (::lstat(link_path.c_str(), &st) != 0) {
      fs::create_symlink(program, link_path);
      return name;
    }
    std::error_code ec;
    if (S_ISLNK(st.st_mode) && fs::read_symlink(link_path, ec) == program && !ec) return name;
  }
}

}  // namespace

std::string DriverPackage::repack_nonstandard_package(const std::string& deb_path) {
  // Type, cost and program; a *cupsFilter2 line names a destination type after its source.
  static const std::regex kPpdRe(
      R"re(^\s*(\*cups(?:Filter|Filter2|PreFilter)):\s*"?(\S+)\s+(?:(\S+)\s+)?)re"
      R"re((\d+)\s+([^"\s]+)"?\s*$)re");
  WorkTree tmp;
  const std::string data_dir = tmp.path() + "/data";
  process::run_checked({"dpkg-deb", "-x", deb_path, data_dir});
  const std::string pkg_name(text::trim(
      process::run_checked({"dpkg-deb", "-f", deb_path, "Package"}, {.merge_stderr = false})
          .output));
  // The name becomes part of the links' paths.
  if (!process::is_debian_package_name(pkg_name)) {
    throw std::invalid_argument(deb_path + ": no Debian package name: " + pkg_name);
  }
  const fs::path filter_dir = fs::path(data_dir) / FILTER_DIR;
  if (!inside(data_dir, filter_dir)) {
    throw std::runtime_error(deb_path + ": " + FILTER_DIR + " leads out of the package");
  }
  // The control files are extracted into DEBIAN of the tree: a link there would take them,
  // and the mode change, out of it.
  const fs::path control_dir = fs::path(data_dir) / "DEBIAN";
  if (struct stat st{}; ::lstat(control_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(deb_path + ": the package holds a DEBIAN that is no directory");
  }
  make_dirs_0755(data_dir, FILTER_DIR);

  std::vector<std::string> changed;  // below data_dir
  for (const Ppd& ppd : find_ppds(data_dir)) {
    const std::vector<std::string> lines = lines_of(read_ppd(ppd));
    std::string out;
    bool file_modified = false;
    for (const std::string& line : lines) {
      std::smatch m;
      if (!maybe_filter_line(line) || !std::regex_search(line, m, kPpdRe) ||
          (m[3].matched && m[1].str() != "*cupsFilter2") || !m[5].str().starts_with('/') ||
          m[5].str().ends_with('/')) {
        out += line;
        continue;
      }
      const std::string link_name = filter_link(filter_dir, pkg_name, m[5].str());
      const std::string types = m[3].matched ? m[2].str() + " " + m[3].str() : m[2].str();
      out += m[1].str() + ": \"" + types + " " + m[4].str() + " " + link_name + "\"\n";
      file_modified = true;
    }
    if (!file_modified) continue;
    write_ppd(ppd, out);
    changed.push_back(*files::relative_to(fs::canonical(data_dir).string(), ppd.path));
  }
  if (changed.empty()) return deb_path;

  make_dirs_0755(data_dir, "DEBIAN");
  fs::permissions(control_dir, fs::perms(0755));  // also when the package held one
  process::run_checked({"dpkg-deb", "-e", deb_path, control_dir.string()});
  update_md5sums(data_dir, changed);
  build_beside(data_dir, deb_path);
  return deb_path;
}

}  // namespace velm
