// The security-label calls of HostMessage: the label and execution-whitelist libraries, loaded
// on first use.
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/utils/host_message.h"

namespace velm {

namespace {

constexpr const char* kLabelLibrary = "/usr/lib/libmirtlabelmgr.so";
constexpr const char* kExectlLibrary = "/usr/lib/libovsec2_exectl_wlist.so.0.0.0";

// Opened once per process; a failed open is tried again on the next call.
void* library_function(const char* library, const char* function) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard lock(mutex);
  void*& handle = handles[library];
  if (!handle) {
    handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      throw LibraryLoadError(std::string("cannot load ") + library + ": " +
                             (why ? why : "unknown error"));
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, function);
  if (!symbol) {
    const char* why = ::dlerror();
    throw LibraryLoadError(std::string("cannot find ") + function + " in " + library + ": " +
                           (why ? why : "null symbol"));
  }
  return symbol;
}

template <typename Fn>
Fn* load(const char* library, const char* function) {
  return reinterpret_cast<Fn*>(library_function(library, function));
}

// A NUL inside a text would silently hand the library a different, shorter path.
const char* c_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("a text passed to the security library holds a NUL byte");
  }
  return text.c_str();
}

// The entries in order, then null slots up to `slots`; the strings stay the caller's.
std::vector<char*> c_array(const std::vector<std::string>& texts, size_t slots) {
  std::vector<char*> out(std::max(slots, texts.size() + 1), nullptr);
  for (size_t i = 0; i < texts.size(); ++i) out[i] = const_cast<char*>(c_text(texts[i]));
  return out;
}

}  // namespace

std::int32_t HostMessage::mirt_set_label_for_velm(const std::vector<std::string>& app_files,
                                                  const std::string& app_name) {
  auto* fn = load<std::int32_t(char**, const char*)>(kLabelLibrary, "setLabelForVelm");
  const char* name = c_text(app_name);
  std::vector<char*> files = c_array(app_files, 0);
  return fn(files.data(), name);
}

std::int32_t HostMessage::mirt_set_label_for_velm_interpreter(const std::string& path) {
  auto* fn = load<std::int32_t(const char*)>(kLabelLibrary, "setLabelForVelmInterpreter");
  return fn(c_text(path));
}

std::int32_t HostMessage::mirt_set_label_for_velm_base_files(
    const std::vector<std::string>& velm_files, const std::vector<std::string>& host_files) {
  auto* fn = load<std::int32_t(char**, char**)>(kLabelLibrary, "setLabelForVelmBaseFiles");
  std::vector<char*> velm = c_array(velm_files, 0);
  std::vector<char*> host = c_array(host_files, 0);
  return fn(velm.data(), host.data());
}

std::int32_t HostMessage::mirt_exectl_xattr_multi_set(const std::vector<std::string>& app_paths,
                                                      std::size_t count) {
  auto* fn = load<std::int32_t(char**, std::size_t)>(kExectlLibrary, "exectl_wlist_multi_add");
  // A larger count would hand the library null pointers inside the range it reads.
  if (count != app_paths.size()) {
    throw std::invalid_argument("exectl_wlist_multi_add: count " + std::to_string(count) +
                                " differs from the " + std::to_string(app_paths.size()) +
                                " paths given");
  }
  std::vector<char*> paths = c_array(app_paths, count + 1);
  return fn(paths.data(), count);
}

}  // namespace velm
