// The records of install.json: each kind built with its keys in their stored order, and read back
// into one typed view whatever kind wrote it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/log/logger.h"
#include "common/utils/path_manager.h"

namespace velm::records {

// One record, as any writer may have left it. Paths are the stored texts: a byte of a file name
// that is not UTF-8 stands as the surrogate U+DC00 + byte (utf8::fsdecode); stored_paths and
// fs_paths convert whole lists.
struct InstallRecord {
  std::optional<std::string> version;  // null: an owner whose version was not found
  bool upgrade = false;                // true: a migration record
  std::string base_env;
  std::optional<std::string> package_size;  // null in owner records; absent from special ones
  std::string path;
  bool driver = false;
  bool dkms = false;
  std::vector<std::string> file;
  std::vector<std::string> container_file;
  bool container_file_is_text = false;  // an owner record's "" (or any text: one entry)
  std::vector<std::string> desktop_files;
  std::optional<std::vector<std::string>> kos;
};

// The keys that name no installed application: listings skip them.
inline constexpr std::string_view DKMS_CONTAINER = "dkmsContainer";
inline constexpr std::string_view SHADOW_DRIVER = "shadowDriver";
inline constexpr std::string_view E7U1_DRIVER = "e7u1Driver";
bool is_special_key(std::string_view key);

// A record of a package velm installed in its own right, or migrated: its "container_file" is a
// list, or its "upgrade" is true. Dependency-owner records are not; nor is anything else.
bool is_full_record(const Json& record);

// The typed view of `record` (an object; missing keys keep the defaults above). "version" and
// "package_size" may be null, "container_file" a list or a text. Any other type throws
// JsonTypeError naming the key.
InstallRecord read_record(const Json& record);

// install.json itself, through the one reader that refuses a damaged file: every member (an
// empty object when the file is missing), or the stored record of `key` (null when it has none).
// A file that exists but does not parse, or holds no object, is ConfigFileError naming it and
// the parser's reason: a cut file never reads as one without records.
Json all(const std::filesystem::path& file = PathManager::INSTALL_JSON);
Json find(const std::string& key, const std::filesystem::path& file = PathManager::INSTALL_JSON);
// What a job checks before it changes anything: install.json and release.json are missing or
// readable. A damaged one ends the job with CONFIG_FILE_ERROR, logged on `log`
// ("配置文件无法读取或内容无效: <file>: <what is wrong>").
void check_records(Logger& log);

// The kinds, keys in their stored order:
// package: version, upgrade, base_env, package_size, path, driver, dkms, file, container_file,
// desktop_files, and kos last when it is set.
Json package_record(const InstallRecord& r);
// dependency owner: the package keys, with package_size null, container_file "" and
// desktop_files the same list as file.
Json owner_record(const InstallRecord& r);
// upgrade: version, upgrade (true), base_env, path, driver, file, container_file, desktop_files:
// the migration's record of an application that stays in the old root.
Json upgrade_record(const InstallRecord& r);
// "dkmsContainer": path, base_env, upgrade, driver, dkms, file, container_file, kos ([] unset).
Json dkms_container_record(const InstallRecord& r);
// "shadowDriver" for the environment root `path`: base_env "shadow", upgrade false, driver
// true, file and container_file empty.
Json shadow_driver_record(const std::string& path);

// A package record rebuilt from `old` (an object; null for none) with exactly the eleven package
// keys in their order: each old value as it stands, or its default (version null, upgrade,
// driver and dkms false, base_env, package_size and path "", the lists and kos empty). Every
// other key is dropped. JsonTypeError when `old` is neither an object nor null.
Json rebuilt_package_record(const Json& old);
// "dkmsContainer" rebuilt from `old` the same way with its eight keys, "kos" set to `kos`. Its
// "file" and "container_file" default to "" (its writers have always left texts there).
Json rebuilt_dkms_container_record(const Json& old, const std::vector<std::string>& kos);

// File names as bytes into stored texts, and back.
std::vector<std::string> stored_paths(const std::vector<std::string>& bytes);
std::vector<std::string> fs_paths(const std::vector<std::string>& stored);

}  // namespace velm::records
