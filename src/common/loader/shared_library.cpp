/*
 * Opens a library by soname on demand, looks up its symbols, and tells separately whether a soname
 * could be found. A symbol lookup goes through the cached handle, so the first one may open the
 * library. The search tries LD_LIBRARY_PATH, then the loader's cache, then four fixed directories,
 * and stops at the first hit.
 */
#include "common/loader/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs/fd.h"

namespace velm::loader {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The cache names each library by its path; a path ending in "/" + the name that is there.
bool in_loader_cache(std::string_view name) {
  const files::MappedFile mapped("/etc/ld.so.cache");
  const std::string_view cache = mapped.bytes();
  // The slash and the closing NUL make the match cover a whole file name: "libx.so.1" does not
  // match "libx.so.12".
  const std::string tail = "/" + std::string(name) + std::string(1, '\0');
  for (auto at = cache.find(tail); at != std::string_view::npos; at = cache.find(tail, at + 1)) {
    // The path starts after the previous NUL. With "/lib/a.so" at offset 1, `at` is 5 and the
    // length 5 + 6 - 1 - 1 = 9, leaving out the NUL.
    const auto start = cache.rfind('\0', at);
    const auto first = start == std::string_view::npos ? 0 : start + 1;
    if (exists(std::string(cache.substr(first, at + tail.size() - 1 - first)))) return true;
  }
  return false;
}

}  // namespace

void* SharedLibrary::handle() {
  // Acquire pairs with the release store below, which is reached only with a non-null handle.
  if (void* h = handle_.load(std::memory_order_acquire)) return h;
  // Two threads racing here get the same handle: the loader counts the second open.
  void* h = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw LoadError(std::string("cannot load ") + soname_ + ": " + (why ? why : "?"));
  }
  handle_.store(h, std::memory_order_release);
  return h;
}

void* SharedLibrary::symbol(const char* name) {
  void* address = ::dlsym(handle(), name);
  if (!address) throw LoadError(std::string(soname_) + " has no " + name);
  return address;
}

bool loader_finds(std::string_view soname) {
  const std::string name(soname);
  if (const char* dirs = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const auto end = rest.find_first_of(":;");
      const std::string dir(rest.substr(0, end));
      if (!dir.empty() && exists(dir + "/" + name)) return true;
      // Without a further separator the rest becomes empty, which ends the loop.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  if (in_loader_cache(name)) return true;
  for (const char* dir : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) {
    if (exists(std::string(dir) + "/" + name)) return true;
  }
  return false;
}

}  // namespace velm::loader
