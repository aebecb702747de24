#include "install/install/dpkg_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/text/lines.h"
#include "common/text/os_error.h"
#include "common/text/utf8.h"

namespace velm::dpkg_db {
namespace {

// Reads the whole open file into `out` (its old content replaced); 0 or the errno of the failure.
int read_whole(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  out.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

// Reads the whole open file into `buf` from its start, keeping the buffer's size between calls so
// that a walk over many small files neither stats them nor zero-fills; `got` is the length read.
// 0 or the errno of the failure (a directory gives EISDIR from its read).
int read_reusing(int fd, std::string& buf, std::size_t& got) {
  if (buf.size() < 65536) buf.resize(65536);
  got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    got += static_cast<std::size_t>(n);
  }
}

// The text as a line-feed text of valid UTF-8: undecodable bytes dropped, "\r\n" and "\r" made
// "\n". Most status files need neither, and are searched where they lie.
std::string_view normalised(std::string_view raw, std::string& storage) {
  if (utf8::is_valid(raw) && raw.find('\r') == std::string_view::npos) return raw;
  storage.clear();
  storage.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t start = i;
    if (utf8::decode_one(raw, i) < 0) continue;
    if (raw[start] == '\r') {
      storage += '\n';
      if (i < raw.size() && raw[i] == '\n') ++i;
    } else {
      storage.append(raw.substr(start, i - start));
    }
  }
  return storage;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find('\n', pos);
  return end == std::string_view::npos ? text.size() : end;
}

// The Version of the stanza [begin, end): the first line there that begins with "Version:" and
// ends in a line feed.
std::optional<std::string> stanza_version(std::string_view text, std::size_t begin,
                                          std::size_t end) {
  constexpr std::string_view kVersion = "Version:";
  for (std::size_t line = begin; line < end;) {
    const std::size_t stop = line_end(text, line);
    if (text.compare(line, kVersion.size(), kVersion) == 0) {
      if (stop == text.size()) return std::nullopt;  // no line feed after it
      std::string value =
          text::strip(text.substr(line + kVersion.size(), stop - line - kVersion.size()));
      if (value.empty()) return std::nullopt;
      return value;
    }
    line = stop + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> status_version(std::string_view status, std::string_view name) {
  std::string storage;
  const std::string_view text = normalised(status, storage);
  constexpr std::string_view kPackage = "Package:";
  for (std::size_t at = 0; (at = text.find(kPackage, at)) != std::string_view::npos;
       at += kPackage.size()) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::size_t v = at + kPackage.size();
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (text.compare(v, name.size(), name) != 0 || v + name.size() >= text.size() ||
        text[v + name.size()] != '\n') {
      continue;
    }
    // The stanza around this line: from after the blank line before it to the next blank line.
    const std::size_t before = at == 0 ? std::string_view::npos : text.rfind("\n\n", at - 1);
    const std::size_t begin = before == std::string_view::npos ? 0 : before + 2;
    const std::size_t after = text.find("\n\n", at);
    const std::size_t end = after == std::string_view::npos ? text.size() : after + 1;
    return stanza_version(text, begin, end);
  }
  return std::nullopt;
}

FileText read_in_root(const std::string& root, const std::string& rel) {
  const std::string shown = root + "/" + rel;
  files::Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  files::Fd fd;
  if (rootfd)
    fd = files::open_in_root(rootfd.get(), rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
  if (!fd) return {std::nullopt, text::os_error(errno, shown)};
  FileText out{std::string(), ""};
  if (const int err = read_whole(fd.get(), *out.text); err != 0) {
    return {std::nullopt, text::os_error(err, shown)};
  }
  return out;
}

Owners list_owners(const std::string& root, const std::string& info,
                   const std::vector<std::string>& paths) {
  Owners out;
  out.owner.resize(paths.size());
  if (paths.empty()) return out;
  const std::string shown_dir = root + "/" + info;
  const auto failed = [&](int err, const std::string& where) {
    out.error = text::os_error(err, where);
    std::fill(out.owner.begin(), out.owner.end(), std::nullopt);
    return out;
  };

  files::Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  files::Fd dirfd;
  if (rootfd) {
    dirfd = files::open_in_root(rootfd.get(), info, O_RDONLY | O_DIRECTORY, files::Links::kInRoot);
  }
  if (!dirfd) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // no database yet: no lists
    return failed(errno, shown_dir);
  }
  std::vector<std::string> lists;
  {
    DIR* d = ::fdopendir(::fcntl(dirfd.get(), F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return failed(errno, shown_dir);
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.size() > 5 && n.ends_with(".list")) lists.emplace_back(n);
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return failed(err, shown_dir);
  }
  std::sort(lists.begin(), lists.end());

  // The wanted lines, and a cheap test that lets nearly every other line pass unhashed.
  std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;
  std::vector<bool> wanted_length;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    wanted[paths[i]].push_back(i);
    if (wanted_length.size() <= paths[i].size()) wanted_length.resize(paths[i].size() + 1);
    wanted_length[paths[i].size()] = true;
  }
  std::size_t left = wanted.size();
  std::string buffer;
  for (const std::string& list : lists) {
    const std::string rel = info + "/" + list;
    // A plain file straight from the directory; a link is followed inside the root.
    files::Fd fd(
        ::openat(dirfd.get(), list.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ELOOP) {
      fd = files::open_in_root(rootfd.get(), rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
    }
    if (!fd) return failed(errno, root + "/" + rel);
    std::size_t got = 0;
    if (const int err = read_reusing(fd.get(), buffer, got); err != 0)
      return failed(err, root + "/" + rel);
    const std::string_view text(buffer.data(), got);
    std::string owner;
    for (std::size_t line = 0; line < text.size();) {
      const char* nl =
          static_cast<const char*>(std::memchr(text.data() + line, '\n', text.size() - line));
      const std::size_t stop = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
      const std::size_t len = stop - line;
      if (len < wanted_length.size() && wanted_length[len]) {
        auto it = wanted.find(text.substr(line, len));
        if (it != wanted.end() && !it->second.empty()) {
          if (owner.empty()) {
            owner = list.substr(0, list.size() - 5);
            owner = owner.substr(0, owner.find(':'));
          }
          for (std::size_t i : it->second) out.owner[i] = owner;
          it->second.clear();
          if (--left == 0) return out;
        }
      }
      line = stop + 1;
    }
  }
  return out;
}

}  // namespace velm::dpkg_db
