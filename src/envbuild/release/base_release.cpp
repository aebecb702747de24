/*
 * Maps a release key to one release object and turns that object's stored JSON parameters into
 * typed build settings. The public constructor fills `release`, and the getters are then called on
 * that inner object. They read through the virtual parameter(), so file-backed and built-in
 * releases share the same type checks. Nothing is cached here: each getter call asks parameter()
 * again.
 */
#include "envbuild/release/base_release.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "envbuild/release/e7.h"
#include "envbuild/release/e7u1.h"
#include "envbuild/release/shadow.h"
#include "envbuild/release/ubuntu.h"

namespace velm {
namespace {

// An empty path marks a release without a parameter file, so the error text for KEYRING then
// reads: "KEYRING" of the built-in release data.
std::string where(const std::string& file, const std::string& key) {
  return fmt::format("\"{}\" of {}", key, file.empty() ? "the built-in release data" : file);
}

std::optional<std::string> text_or_null(const Json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw JsonTypeError(what + " must be text or null, not " + v.dump());
  return v.get<std::string>();
}

// Callers check first that `v` is an array; only the items are checked here, and one non-text item
// rejects the whole list.
std::vector<std::string> texts(const Json& v, const std::string& what) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) {
      throw JsonTypeError(what + " must hold only text, not " + item.dump());
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> list_or_null(const Json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw JsonTypeError(what + " must be a list or null, not " + v.dump());
  return texts(v, what);
}

// Null throws here, unlike in list_or_null, while an empty list gives "". With "," the list
// ["main", "universe"] becomes "main,universe", with no trailing separator.
std::string joined(const Json& v, const std::string& what, const char* separator) {
  if (!v.is_array()) throw JsonTypeError(what + " must be a list of text, not " + v.dump());
  const std::vector<std::string> items = texts(v, what);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

BaseRelease::BaseRelease(const std::string& release_key) {
  // The whole table is built at every selection, as the releases hold nothing between builds.
  std::map<std::string, std::unique_ptr<BaseRelease>> table;
  table.emplace("e7", std::make_unique<E7>());
  table.emplace("e7u1", std::make_unique<E7U1>());
  table.emplace("shadow", std::make_unique<Shadow>());
  table.emplace("u16", std::make_unique<U16>());
  table.emplace("u18", std::make_unique<U18>());
  table.emplace("u20", std::make_unique<U20>());
  table.emplace("u22", std::make_unique<U22>());
  table.emplace("u24", std::make_unique<U24>());
  // The chosen object is moved out before the table is destroyed with the others. An unknown key
  // leaves `release` null, which the next line turns into the error.
  if (auto it = table.find(release_key); it != table.end()) release = std::move(it->second);
  if (!release) throw VelmError(UNSUPPORTED_RELEASE);
  // Asked of the selected object, since this one's own config_file_path stays empty.
  if (!release->parameters_exist()) throw VelmError(RELEASE_CONFIG_NOT_EXIST);
}

BaseRelease::~BaseRelease() = default;

Json BaseRelease::parameter(const std::string& key) const {
  return get_config_json(config_file_path, key);
}

bool BaseRelease::parameters_exist() const {
  struct stat st {};
  return ::stat(config_file_path.c_str(), &st) == 0;  // a dangling link is no file
}

std::optional<std::string> BaseRelease::get_build_suite() const {
  return text_or_null(parameter("BUILD_SUITE"), where(config_file_path, "BUILD_SUITE"));
}

std::optional<std::string> BaseRelease::get_build_mirrors() const {
  return text_or_null(parameter("MIRRORS"), where(config_file_path, "MIRRORS"));
}

std::string BaseRelease::get_build_components() const {
  return joined(parameter("COMPONENTS"), where(config_file_path, "COMPONENTS"), ",");
}

std::optional<std::vector<std::string>> BaseRelease::get_build_includes() const {
  return list_or_null(parameter("INCLUDES"), where(config_file_path, "INCLUDES"));
}

std::optional<std::vector<std::string>> BaseRelease::get_extra_mirrors() const {
  return list_or_null(parameter("EXTRA_MIRRORS"), where(config_file_path, "EXTRA_MIRRORS"));
}

// An absent key throws here, whereas get_extra_mirrors answers it with nullopt.
std::string BaseRelease::get_extra_includes() const {
  return joined(parameter("EXTRA_INCLUDES"), where(config_file_path, "EXTRA_INCLUDES"), " ");
}

std::optional<std::string> BaseRelease::get_build_keyring() const {
  return text_or_null(parameter("KEYRING"), where(config_file_path, "KEYRING"));
}

}  // namespace velm
