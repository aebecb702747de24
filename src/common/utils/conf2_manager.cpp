/*
 * Turns the settings store's schemas into lists of files to mount into containers. A shared walk
 * visits the schemas of an application that match the release, and hands each to a callback that
 * collects either the global configuration or the mount entries. The global mapping rule then
 * decides whether entries land in the bind list or the overlay list. Configuration and lists are
 * kept in the object, and the getters fill them on first use.
 */
#include "common/utils/conf2_manager.h"

#include <exception>
#include <functional>

#include "common/text/ascii.h"
#include "common/text/join.h"
#include "ovconf/ovsettings/ovsettings.h"

namespace velm {

namespace {

// Does not begin with kEntryAppPrefix, so the scan for entries passes this application over.
constexpr const char* kGlobalApp = "orvet-velm-deploy";
constexpr const char* kEntryAppPrefix = "velm-deploy";

// The schemas of `app` to read: those of its first version whose id holds `base`
// (case-insensitively), all of them for an empty base. Reads each through its own handle;
// a schema that fails to open or read is left out and the others are still read.
void for_each_schema(const std::string& app, const std::string& base,
                     const std::function<void(const ovconf::Settings&)>& read) {
  const auto versions = ovconf::list_versions(app);
  if (!versions || versions->empty()) return;
  // Only the first listed version is consulted, even if none of its schemas match.
  const std::string& version = versions->front();
  const std::string wanted = text::lower(base);
  for (const auto& schema : ovconf::get_all_schemas(app, version)) {
    if (!wanted.empty() && text::lower(schema).find(wanted) == std::string::npos) continue;
    // The callback runs inside this try as well: if it throws midway, the rest of that schema is
    // skipped but whatever it already collected stays.
    try {
      const ovconf::Settings settings = ovconf::Settings::new_(schema, version);
      const auto keys = settings.list_keys();
      if (!keys || keys->empty()) continue;
      read(settings);
    } catch (const std::exception&) {
      // One unreadable schema must not hide the others.
    }
  }
}

// A string-list value; an absent one counts as empty.
std::vector<std::string> strv(const ovconf::Settings& settings, const std::string& key) {
  auto value = settings.get_strv(key);
  return value ? std::move(*value) : std::vector<std::string>{};
}

}  // namespace

Conf2Manager::Conf2Manager(const std::string& base) : _base(text::lower(base)) {}

// The reference is to the member itself, so a later get_conf2_dirs call changes what the caller
// sees.
const std::optional<BindEntries>& Conf2Manager::get_bind_dirs() {
  if (!_bind_dirs) get_conf2_dirs();
  return _bind_dirs;
}

const std::optional<BindEntries>& Conf2Manager::get_overlay_dirs() {
  if (!_overlay_dirs) get_conf2_dirs();
  return _overlay_dirs;
}

const DeployConfig& Conf2Manager::get_defalut_config() {
  if (!_config) _config = _load_velm_deploy_config();
  return *_config;
}

BindEntries Conf2Manager::get_conf2_dirs() {
  const auto apps = ovconf::list_applications();
  // Returns before either list is set, so the getters stay absent and ask the store again next
  // time.
  if (!apps || apps->empty()) return {};
  BindEntries all, bind, overlay;
  // This comes from the kept configuration: a repeated call rereads the entries but still applies
  // the rule first loaded.
  const std::string rule = get_defalut_config().mapping_rules;
  if (!rule.empty()) {
    for (const auto& app : *apps) {
      if (!app.starts_with(kEntryAppPrefix)) continue;
      auto entries = _get_appid_conf2_dirs(app, _base);
      all.insert(all.end(), entries.begin(), entries.end());
    }
    for (const auto& entry : all) {
      if (rule == "velm-first") {
        overlay.push_back(entry);
      } else if (rule == "host-only") {
        bind.push_back(entry);
      } else if (rule == "custom") {
        (entry.mapping_type == "host-only" ? bind : overlay).push_back(entry);
      }
    }
  }
  // Assigned even when no rule is configured, so the getters then hold empty lists and do not
  // recompute.
  _bind_dirs = std::move(bind);
  _overlay_dirs = std::move(overlay);
  return all;
}

// Pairs every host path with every file name, host paths outermost. Two host paths and three names
// give six entries, and the same name under both host paths shares one destination.
BindEntries Conf2Manager::_get_appid_conf2_dirs(const std::string& app_id,
                                                const std::optional<std::string>& os_version) {
  BindEntries entries;
  for_each_schema(app_id, os_version.value_or(""), [&](const ovconf::Settings& settings) {
    // A schema without this key counts as listing files; only an explicit false turns it off.
    bool by_file = true;
    std::vector<std::string> file_list;
    std::optional<std::string> container_path;
    if (settings.has_key("by_file")) by_file = settings.get_boolean("by_file");
    if (settings.has_key("file_list")) file_list = strv(settings, "file_list");
    if (settings.has_key("container_path")) container_path = settings.get_string("container_path");
    const std::string mapping_type = _get_enum_value(settings, "mapping_rules", "velm-first");
    const auto host_paths = _get_host_paths(settings);
    // Leaves the callback only, so an incomplete schema adds nothing and the walk goes on to the
    // next.
    if (!container_path || container_path->empty() || !by_file || file_list.empty()) return;
    for (const auto& host_path : host_paths) {
      for (const auto& name : file_list) {
        entries.push_back({text::join(*container_path, name),
                           {"rbind", "ro", "rprivate"},
                           text::join(host_path, name),
                           mapping_type});
      }
    }
  });
  return entries;
}

// A missing key and an empty value are treated alike: both give the default, or "" when there is
// none.
std::string Conf2Manager::_get_enum_value(const ovconf::Settings& settings, const std::string& key,
                                          const std::optional<std::string>& default_) {
  if (settings.has_key(key)) {
    auto value = settings.get_string(key);
    if (value && !value->empty()) return *value;
  }
  return default_.value_or("");
}

std::vector<std::string> Conf2Manager::_get_host_paths(const ovconf::Settings& settings) {
  if (!settings.has_key("host_path")) return {};
  // The type string "as" means an array of strings; any other type is read as a single string and
  // becomes a list of one.
  if (settings.get_type("host_path") == "as") return strv(settings, "host_path");
  auto value = settings.get_string("host_path");
  if (value && !value->empty()) return {*value};
  return {};
}

DeployConfig Conf2Manager::_load_velm_deploy_config() {
  DeployConfig config;
  for_each_schema(kGlobalApp, _base, [&](const ovconf::Settings& settings) {
    if (settings.has_key("clear_list")) {
      auto list = strv(settings, "clear_list");
      // Lists add up across schemas while the rule below is overwritten: ["a"] with "host-only",
      // then ["b"] with "custom", gives ["a", "b"] and "custom".
      config.clear_list.insert(config.clear_list.end(), list.begin(), list.end());
    }
    if (settings.has_key("mapping_rules")) {
      auto rule = _get_enum_value(settings, "mapping_rules");
      // An empty rule must not wipe out one found in an earlier schema.
      if (!rule.empty()) config.mapping_rules = rule;
    }
  });
  return config;
}

}  // namespace velm
