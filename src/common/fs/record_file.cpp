/*
 * Finds the real directory and name of a record by following links at the name one at a time, then
 * reads or locks it through the directory descriptor kept in the place. Both lookups run the same
 * loop and differ only in whether a missing directory throws. The shared flag found there decides
 * whether a link may be followed and, for root, where the lock file lives. Leftover temporaries
 * are told from live ones by the file locks on them.
 */
#include "common/fs/record_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "common/fs/path_text.h"

namespace velm::files {
namespace {

constexpr int kMaxLinks = 40;

// Absent when the directory is missing and `missing_throws` is false.
std::optional<std::string> physical_dir(const std::string& dir, const std::string& path,
                                        bool missing_throws) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    // Only ENOENT can count as absence; a link loop or a file used as a directory throws in both
    // modes.
    if (errno == ENOENT && !missing_throws) return std::nullopt;
    throw_errno("cannot reach the directory of " + path);
  }
  std::string out = real;
  ::free(real);
  return out;
}

std::string read_link_at(int dirfd, const std::string& name, const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) throw_errno("cannot read the link " + path);
    // readlinkat cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. A target of 256 bytes or more fills the first buffer and is read again
    // with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::uint64_t path_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  // Taken as unsigned, bytes above 127 are not sign-extended before the xor, so the value does not
  // depend on the signedness of char.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

Fd private_directory(const std::string& path) {
  const auto parts = components(path);
  // In an absolute path the first component is "/", which needs no making: "/a/b" makes "/a" with
  // 0755, then "/a/b" with 0700.
  for (std::size_t i = 2; i <= parts.size(); ++i) {
    const std::string prefix = join_components(parts, 0, i);
    if (::mkdir(prefix.c_str(), i == parts.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
      throw_errno("cannot make the private directory " + prefix);
    }
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw_errno("cannot open the private directory " + path);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw_errno("cannot inspect the private directory " + path);
  // mkdir leaves an existing directory as it is, so its owner and mode are judged here, on the
  // opened descriptor.
  if (!only_root_writes(st)) {
    throw_errno(EPERM, "the private directory " + path + " is not root's alone");
  }
  return dir;
}

bool only_root_writes(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool others_can_write(const struct stat& dir) {
  // An owner can change the mode at will, so a foreign owner counts as a writer whatever the bits
  // say.
  if (dir.st_uid != 0 && dir.st_uid != ::geteuid()) return true;
  // The sticky bit makes no difference: a directory with mode 1777 is still one where anyone may
  // create a name.
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string RecordPlace::path() const {
  return dir_path == "/" ? "/" + name : dir_path + "/" + name;
}

namespace {

std::optional<RecordPlace> place_record(const std::string& path, bool missing_throws) {
  std::string current = path;
  for (int links = 0;; ++links) {
    const auto parts = components(current);
    if (parts.empty() || current.back() == '/' || parts.back() == "." || parts.back() == ".." ||
        parts.back() == "/") {
      throw_errno(EISDIR, "not a record file: " + path);
    }
    // A bare name lies in the working directory, while "/x" splits into "/" and "x" and so lies in
    // "/".
    const std::string dir_text =
        parts.size() == 1 ? "." : join_components(parts, 0, parts.size() - 1);
    RecordPlace place;
    auto dir_path = physical_dir(dir_text, path, missing_throws);
    if (!dir_path) return std::nullopt;
    place.dir_path = std::move(*dir_path);
    place.name = parts.back();
    place.dir = Fd(::open(place.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir) {
      if (errno == ENOENT && !missing_throws) return std::nullopt;
      throw_errno("cannot open the directory of " + path);
    }
    struct stat st {};
    if (::fstat(place.dir.get(), &st) != 0) throw_errno("cannot inspect the directory of " + path);
    place.shared = others_can_write(st);

    struct stat entry {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(entry.st_mode)) {
      // A name that does not exist yet is a valid place too, so a record can be located before its
      // first write.
      return place;
    }
    // Checked anew for each link, so a chain that starts in a private directory is still refused
    // once it reaches a link in a shared one.
    if (place.shared) {
      throw_errno(ELOOP, "refusing the link " + place.path() +
                             " in a directory that others can write (record " + path + ")");
    }
    // The counter holds the links already followed: 40 are taken, and the 41st throws.
    if (links == kMaxLinks) throw_errno(ELOOP, "cannot resolve " + path);
    const std::string target = read_link_at(place.dir.get(), place.name, place.path());
    // A relative target counts from the directory of its link: "../x" in "/etc/app" becomes
    // "/etc/app/../x", and the next round resolves the "..".
    current = target.starts_with('/') ? target : place.dir_path + "/" + target;
  }
}

}  // namespace

// With true, each path that would return no place throws instead, so the optional always holds a
// value here.
RecordPlace locate_record(const std::string& path) { return *place_record(path, true); }

std::optional<RecordPlace> find_record(const std::string& path) {
  return place_record(path, false);
}

std::optional<std::string> read_record(const RecordPlace& place) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  Fd fd(::openat(place.dir.get(), place.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot read " + place.path());
  }
  return read_all(fd.get(), place.path());
}

FileLock lock_record(const RecordPlace& place, const std::string& private_dir) {
  if (!place.shared || ::geteuid() != 0) {
    const std::string lock = place.name + ".lock";
    Fd fd(::openat(place.dir.get(), lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_errno("cannot open " + place.path() + ".lock");
    return FileLock(std::move(fd), FileLock::Mode::kExclusive, place.path() + ".lock");
  }
  const Fd dir = private_directory(private_dir);
  const std::string real = place.path();
  // The hash of the whole path keeps equal names from different directories apart. Cutting the
  // name to 100 bytes bounds the result at 16 + 1 + 100 + 5 = 122 bytes, within the usual limit of
  // 255.
  const std::string lock =
      fmt::format("{:016x}.{}.lock", path_hash(real), place.name.substr(0, 100));
  Fd fd(::openat(dir.get(), lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string shown = private_dir + "/" + lock + " (the lock of " + real + ")";
  if (!fd) throw_errno("cannot open " + shown);
  return FileLock(std::move(fd), FileLock::Mode::kExclusive, shown);
}

void remove_stale_temps(const RecordPlace& place) {
  const std::string prefix = "." + place.name.substr(0, 200) + ".";
  // The listing gets its own opening of the directory, because fdopendir takes the descriptor over
  // and closedir closes it; place.dir must stay usable for the calls below.
  Fd copy(::openat(place.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!d) return;
  copy.release();
  // Names are gathered first, so that no entry is removed while the directory is being read.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // For a record "state", ".state.1f3a" matches, but ".state.lock" does not, as "lock" is not
    // hex.
    if (n.starts_with(prefix) && is_hex(n.substr(prefix.size()))) stale.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    Fd fd(::openat(place.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {
    }, now{};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still being written
    // Only the file that was checked goes, not one that took its name meanwhile.
    if (::fstatat(place.dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      ::unlinkat(place.dir.get(), name.c_str(), 0);
    }
  }
}

}  // namespace velm::files
