// SharedLibrary: a Debian library opened on its first use instead of being linked. Every velm
// process would otherwise map it, with all it pulls in, and run its constructors before main:
// `velm run` and the CUPS wrappers pay that on every call and use none of them.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace velm::loader {

// The library or one of its symbols could not be had; what() names both.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLibrary {
 public:
  // `soname` as the loader looks it up (e.g. "libarchive.so.13"); nothing is opened yet.
  explicit constexpr SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const char* soname() const { return soname_; }
  // The library, opened once (RTLD_NOW | RTLD_LOCAL) and never closed. Throws LoadError
  // "cannot load <soname>: <the loader's reason>"; a later call tries again.
  void* handle();
  // The address of `symbol`; throws LoadError "<soname> has no <symbol>".
  void* symbol(const char* symbol);
  template <typename T>
  T* resolve(const char* name) {
    return reinterpret_cast<T*>(symbol(name));
  }

 private:
  const char* soname_;
  std::atomic<void*> handle_{nullptr};
};

// Whether the loader would find `soname` (the directories of LD_LIBRARY_PATH, its cache, its
// default directories), without loading it.
bool loader_finds(std::string_view soname);

// The function `name` of `library`; a LoadError goes to `on_error`, which throws the error the
// caller's own callers expect.
template <typename Function, typename OnError>
Function* resolve_or(SharedLibrary& library, const char* name, OnError on_error) {
  try {
    return library.resolve<Function>(name);
  } catch (const LoadError& e) {
    on_error(e);
    throw;
  }
}

// The function `name` of `library`, or nullptr when it cannot be had: for functions called from
// inside C code, through which nothing may be thrown.
template <typename Function>
Function* resolve_or_null(SharedLibrary& library, const char* name) noexcept {
  try {
    return library.resolve<Function>(name);
  } catch (const LoadError&) {
    return nullptr;
  }
}

}  // namespace velm::loader

// Defines the function `name` that the library's C header declares as one that passes the call
// on to the library's own, found on its first call in `library` (an expression giving a
// SharedLibrary&); `on_error` as for resolve_or. A signature that differs from the header's does
// not compile.
#define VELM_LOADER_FORWARD(library, on_error, ret, name, params, args)                           \
  extern "C" ret name params {                                                                    \
    static auto* const real = ::velm::loader::resolve_or<std::remove_pointer_t<decltype(&name)>>( \
        library, #name, on_error);                                                                \
    return real args;                                                                             \
  }

// As VELM_LOADER_FORWARD, for a function that C code calls: when it cannot be had, the call
// returns `failed` (the library's own way of reporting a failure) instead of throwing. `spec` is
// the exception specification the header declares the function with (may be empty).
#define VELM_LOADER_FORWARD_OR(library, failed, spec, ret, name, params, args)                   \
  extern "C" ret name params spec {                                                              \
    static auto* const real =                                                                    \
        ::velm::loader::resolve_or_null<std::remove_pointer_t<decltype(&name)>>(library, #name); \
    if (real == nullptr) return failed;                                                          \
    return real args;                                                                            \
  }
