#include "ovconf/ovsettings/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "common/fs/fd.h"
#include "common/text/utf8.h"

namespace velm::ovconf {
namespace {

constexpr const char* kLdCache = "/etc/ld.so.cache";

std::string candidate(const std::string& cached_name) {
  struct utsname u {};
  const std::string machine = uname(&u) == 0 ? u.machine : "";
  return detail::choose_candidate(cached_name, machine);
}

struct Loaded {
  std::string path;
  Library lib;
  std::exception_ptr error;
};

Loaded& loaded() {
  static Loaded state;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      const detail::CacheChoice cached = detail::cached_choice_from(
          files::MappedFile(kLdCache).bytes(), detail::same_machine_as_self);
      state.path = candidate(cached.name);
      // The file the cache names is the one the loader would open for that name, unless a
      // library path comes first; opened by its path, the loader skips mapping its cache again.
      const char* search_path = std::getenv("LD_LIBRARY_PATH");
      const bool by_file =
          !cached.file.empty() && state.path == cached.name && (!search_path || !*search_path);
      // Never closed: the resolved functions live as long as the process.
      void* handle =
          dlopen(by_file ? cached.file.c_str() : state.path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* err = dlerror();
        throw ImportError(detail::import_error_text(state.path, err ? err : ""));
      }
      dlerror();
#define VELM_OVCONF2_RESOLVE(name, result, params)                              \
  {                                                                             \
    void* sym = dlsym(handle, #name);                                           \
    if (!sym) {                                                                 \
      const char* err = dlerror();                                              \
      throw SymbolError(err ? err : state.path + ": undefined symbol: " #name); \
    }                                                                           \
    state.lib.name = reinterpret_cast<result(*) params>(sym);                   \
  }
      VELM_OVCONF2_FUNCTIONS(VELM_OVCONF2_RESOLVE)
#undef VELM_OVCONF2_RESOLVE
    } catch (...) {
      state.error = std::current_exception();
    }
  });
  if (state.error) std::rethrow_exception(state.error);
  return state;
}

// "libovconf2.so" with any number of "." + digits after it. A hand-made match: the first
// std::regex of a process sets up its locale machinery, which cost more than the whole cache walk.
bool is_library_name(std::string_view name) {
  constexpr std::string_view kName = "libovconf2.so";
  if (!name.starts_with(kName)) return false;
  name.remove_prefix(kName.size());
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!name.empty()) {
    if (name.size() < 2 || name[0] != '.' || !digit(name[1])) return false;
    name.remove_prefix(1);
    while (!name.empty() && digit(name[0])) name.remove_prefix(1);
  }
  return true;
}

template <class T>
bool read_at(std::string_view data, std::size_t offset, T& out) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

std::string_view string_at(std::string_view data, std::size_t offset) {
  if (offset >= data.size()) return {};
  auto end = data.find('\0', offset);
  if (end == std::string_view::npos) return {};
  return data.substr(offset, end - offset);
}

struct ElfId {
  unsigned char elf_class = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfId&) const = default;
};

// Read with pread: a first std::ifstream sets up the locale machinery and reads 8 KiB for 20 bytes.
std::optional<ElfId> elf_id(const std::string& path) {
  const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char header[20];
  if (!fd || ::pread(fd.get(), header, sizeof header, 0) != sizeof header) return std::nullopt;
  if (std::memcmp(header, "\177ELF", 4) != 0) return std::nullopt;
  ElfId id;
  id.elf_class = static_cast<unsigned char>(header[4]);
  std::memcpy(&id.machine, header + 18, 2);
  return id;
}

}  // namespace

void load() { loaded(); }

const Library& _lib() { return loaded().lib; }

const std::string& _lib_path() { return loaded().path; }

std::string _find_libovconf2() {
  return candidate(
      detail::cached_name_from(files::MappedFile(kLdCache).bytes(), detail::same_machine_as_self));
}

std::optional<std::string> _to_c_str(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  if (!utf8::is_valid(*s)) throw EncodingError("text has no UTF-8 form");
  return s;
}

std::optional<std::string> _to_py_str(const char* s) {
  if (!s) return std::nullopt;
  std::string text(s);
  if (!utf8::is_valid(text)) throw DecodingError("text from libovconf2 is not valid UTF-8");
  return text;
}

// The library keeps what it returns; nothing is released here.
void _free_str(const char*) {}
void _free_str_array(char**) {}

std::optional<std::vector<std::string>> _unwrap_str_array(char** arr_ptr) {
  if (!arr_ptr) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; arr_ptr[i]; ++i) {
    if (*arr_ptr[i] == '\0') continue;
    out.push_back(*_to_py_str(arr_ptr[i]));
  }
  _free_str_array(arr_ptr);
  return out;
}

namespace detail {

std::string choose_candidate(const std::string& cached_name, const std::string& machine) {
  if (!cached_name.empty()) return cached_name;
  static const std::map<std::string, std::string> arch_map = {
      {"aarch64", "aarch64-linux-gnu"},
      {"x86_64", "x86_64-linux-gnu"},
      {"loongarch64", "loongarch64-linux-gnu"},
      {"sw_64", "sw_64-linux-gnu"},
  };
  auto it = arch_map.find(machine);
  if (it != arch_map.end()) return "/usr/lib/" + it->second + "/libovconf2.so";
  return "libovconf2.so";
}

CacheChoice cached_choice_from(std::string_view cache,
                               const std::function<bool(const std::string& path)>& accept) {
  // Two formats. The newer, "glibc-ld.so.cache1.1": a 48-byte header holding the entry count at
  // offset 20, then 24-byte entries whose key (the file name) at +4 and value (the path) at +8
  // are offsets from the start of that header. The older, "ld.so-1.7.0": a 16-byte header with
  // the count at 12, then 12-byte entries (key at +4, value at +8) whose offsets start after the
  // last entry; ldconfig -c compat writes it first and the newer one after it, aligned to 8.
  static constexpr std::string_view kNew = "glibc-ld.so.cache1.1";
  static constexpr std::string_view kOld = "ld.so-1.7.0";
  const auto search = [&](std::size_t first, std::uint32_t count, std::size_t size,
                          std::size_t strings) -> CacheChoice {
    CacheChoice choice;
    int files_of_name = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = first + std::size_t{i} * size;
        std::uint32_t key = 0, value = 0;
        if (!read_at(cache, entry + 4, key) || !read_at(cache, entry + 8, value)) return {};
        const std::string_view name = string_at(cache, strings + key);
        if (pass == 1) {
          files_of_name += name == choice.name;
          continue;
        }
        if (!is_library_name(name)) continue;
        std::string file(string_at(cache, strings + value));
        if (accept(file)) {
          choice = {std::string(name), std::move(file)};
          break;
        }
      }
      if (choice.name.empty()) return {};
    }
    // Of several files of one name the loader picks by rules of its own: it is left to choose.
    if (files_of_name != 1) choice.file.clear();
    return choice;
  };
  std::size_t start = 0;
  if (cache.substr(0, kOld.size()) == kOld) {
    std::uint32_t nlibs = 0;
    if (!read_at(cache, 12, nlibs)) return {};
    const std::size_t end = 16 + std::size_t{nlibs} * 12;
    start = (end + 7) & ~std::size_t{7};
    if (start > cache.size() || cache.substr(start, kNew.size()) != kNew) {
      return search(16, nlibs, 12, end);  // the older format alone
    }
  }
  if (cache.substr(start, kNew.size()) != kNew) return {};
  std::uint32_t nlibs = 0;
  if (!read_at(cache, start + 20, nlibs)) return {};
  return search(start + 48, nlibs, 24, start);
}

std::string cached_name_from(std::string_view cache,
                             const std::function<bool(const std::string& path)>& accept) {
  return cached_choice_from(cache, accept).name;
}

bool same_machine_as_self(const std::string& path) {
  static const std::optional<ElfId> self = elf_id("/proc/self/exe");
  auto id = elf_id(path);
  return self && id && *self == *id;
}

std::string import_error_text(const std::string& lib_path, const std::string& loader_error) {
  return "无法加载共享库 libovconf2.so\n尝试的路径: " + lib_path + "\n错误: " + loader_error +
         "\n请确保已安装orvetSDK配置模块";
}

}  // namespace detail
}  // namespace velm::ovconf
