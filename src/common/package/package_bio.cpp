// Biometric drivers on an ostree host: the driver in /opt/biometric/drivers, and every library
// the host's loader cannot find for it copied from the environment beside it.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/package/package.h"
#include "common/process/run.h"
#include "common/text/ascii.h"
#include "common/text/join.h"

namespace velm {
namespace {

// The output of a program whose status is not looked at; "" when it cannot be started.
std::string output_of(const std::vector<std::string>& argv, bool merge_stderr = true) {
  try {
    return process::run(argv, {.merge_stderr = merge_stderr}).output;
  } catch (const std::system_error&) {
    return "";
  }
}

// The libraries ldd reports as not found: each TAB-separated piece holding "=> not found".
std::set<std::string> missing_libraries(const std::string& ldd_output) {
  std::set<std::string> names;
  std::size_t from = 0;
  while (from <= ldd_output.size()) {
    std::size_t end = ldd_output.find('\t', from);
    if (end == std::string::npos) end = ldd_output.size();
    const std::string_view piece(ldd_output.data() + from, end - from);
    if (piece.find("=> not found") != std::string_view::npos) {
      const std::string_view name = text::trim(piece.substr(0, piece.find("=> ")));
      if (!name.empty()) names.emplace(name);
    }
    from = end + 1;
  }
  return names;
}

// The runpath entries of `path`, with `dir` added at the end unless it is there already.
std::string merged_runpath(const std::string& path, const std::string& dir) {
  const std::string printed = output_of({"patchelf", "--print-rpath", path}, false);
  std::vector<std::string> entries;
  {
    const std::string_view value = text::trim(printed);
    std::size_t from = 0;
    while (from <= value.size() && !value.empty()) {
      std::size_t end = value.find(':', from);
      if (end == std::string_view::npos) end = value.size();
      if (end > from) entries.emplace_back(value.substr(from, end - from));
      from = end + 1;
    }
  }
  if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.push_back(dir);
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : ":") + e;
  return out;
}

}  // namespace

std::optional<std::string> Package::find_library(const std::string& lib,
                                                 const std::string& package_path,
                                                 const std::vector<std::string>& package_files) {
  std::optional<std::string> found;
  files::walk_top_down(package_path, BIOMETRIC_TREE_DRIVERS, [&](files::WalkDir& dir) {
    if (std::find(dir.others.begin(), dir.others.end(), lib) == dir.others.end()) return true;
    found = text::join(text::join(BIOMETRIC_TREE_DRIVERS, dir.rel), lib);
    return false;
  });
  if (found) return found;
  for (const std::string& entry : package_files) {
    const auto parts = files::components(entry);
    if (!parts.empty() && parts.back() == lib) return files::join_components(parts);
  }
  return std::nullopt;
}

void Package::set_bio_rpath(const std::string& so_path, const std::string& env_root) {
  std::vector<std::string> check_libs{so_path};
  std::set<std::string> processed_libs;
  while (!check_libs.empty()) {
    const std::string current = check_libs.back();
    check_libs.pop_back();
    if (!processed_libs.insert(current).second) continue;
    output_of({"ovexectl", "-s", current});
    const std::set<std::string> need_libs = missing_libraries(output_of({"ldd", current}));
    for (const std::string& lib : need_libs) {
      const std::optional<std::string> found = find_library(lib, env_root, file_list());
      if (!found) continue;
      // Below the environment's drivers directory: the same place below ours; anywhere else
      // (also a path that only holds the drivers text): extra/<name>.
      const std::optional<std::string> below = files::relative_to(BIOMETRIC_TREE_DRIVERS, *found);
      const std::string target = std::string(BIOMETRIC_DRIVERS_PATH) + "/" +
                                 (below ? *below : "extra/" + files::components(*found).back());
      if (!place_from(env_root, *found, target)) continue;
      vp_list.push_back(target);
      output_of(
          {"patchelf", "--set-rpath", merged_runpath(current, files::dirname(target)), current});
      check_libs.push_back(target);
    }
  }
}

void Package::_ostree_bio_install(const std::string& file_path) {
  const auto parts = files::components(file_path);
  const std::string dest = std::string(BIOMETRIC_DRIVERS_PATH) + "/" + parts.back();
  if (package_arch() == "loongarch64") {
    // The proxy is the driver here: without it the driver is not on the host, and the
    // placement must not pass for done.
    const std::string proxy = std::string(PLUGIN_PATH) + BIOMETRIC_PROXY_PLUGIN;
    if (!place_from("/", proxy, dest)) {
      throw std::runtime_error("biometric driver " + parts.back() + ": the proxy " + proxy +
                               " cannot be placed at " + dest);
    }
    vp_list.push_back(dest);
    return;
  }
  const std::string tree = files::dirname(VP_DEBIAN_PATH);
  const auto rel = files::relative_to(tree, file_path);
  if (!rel) throw std::invalid_argument(file_path + " does not lie in the virtual-package tree");
  if (!package_path) throw std::logic_error("the environment of " + file_path + " is not set");
  if (!place_from(tree, *rel, dest)) return;
  set_bio_rpath(dest, *package_path);
  vp_list.push_back(dest);
}

}  // namespace velm
