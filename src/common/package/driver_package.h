// DriverPackage: the printer-driver operations that every Package carries: a snapshot of a
// driver environment's CUPS directories before the install, what the install added, the export
// of new data files to the host and the wrappers through which the host's CUPS runs new
// filters, backends and drivers inside the environment.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velm {

// One file of a scanned CUPS directory: its path relative to that directory ("vendor/x.ppd")
// and its full path as walked (a link's own path, never its target).
struct CupsEntry {
  std::string key;
  std::string path;
  friend bool operator==(const CupsEntry&, const CupsEntry&) = default;
};
// The files of one scanned directory, in walk order.
using CupsRecord = std::vector<CupsEntry>;

// The seven CUPS directory groups, in their order, with their directories relative to the
// environment root.
enum CupsGroup : std::size_t { kPpd, kFilter, kMime, kBackend, kDrv, kDriver, kPpdUpdaters };
inline constexpr std::size_t kCupsGroups = 7;
const std::vector<std::string>& cups_group_dirs(CupsGroup group);

// Before-install records: per group one record per directory of the group (4, 1, 2, 1, 1, 1, 1).
struct CupsSnapshot {
  std::vector<CupsRecord> ppd_records, filter_records, mime_records, backend_records, drv_records,
      driver_records, ppd_updaters_records;
  std::vector<CupsRecord>& operator[](std::size_t group);
  const std::vector<CupsRecord>& operator[](std::size_t group) const;
};

// What an install added: per group the full paths of the new files.
struct CupsDiffs {
  std::vector<std::string> ppd_diffs, filter_diffs, mime_diffs, backend_diffs, drv_diffs,
      driver_diffs, ppd_updaters_diffs;
  std::vector<std::string>& operator[](std::size_t group);
};

// diff_cups_files on an object that took no snapshot.
class CupsSnapshotMissing : public std::logic_error {
 public:
  CupsSnapshotMissing() : std::logic_error("no CUPS snapshot was taken before the install") {}
};

// A wrapper generator: (package name, environment root, program path inside the environment,
// host target path, exported-file list) -> the target when it wrote the host wrapper, else "".
using CupsScriptGenerator =
    std::function<std::string(const std::string& package_name, const std::string& package_path,
                              const std::string& program_path, const std::string& target_path,
                              std::vector<std::string>& cups_files)>;

class DriverPackage {
 public:
  // The container (environment) of printer and scanner driver packages. The constructor of
  // Package names it for a package whose is_driver holds.
  static constexpr const char* CONTAINER_NAME = "driver_package";
  // Where the host wrappers of programs below the environment's /usr/lib/cups go.
  static constexpr const char* HOST_CUPS_LIB = "/opt/system/lib/cups";
  // Where exported data files go.
  static constexpr const char* HOST_CUPS_RESOURCE = "/opt/system/resource/cups";
  static constexpr const char* HOST_PPD_DIR = "/opt/share/ppd";
  static constexpr const char* HOST_CUPS_ETC = "/etc/cups";

  DriverPackage();

  // --- snapshot and differences ---

  // The files below the directory `path` (opened inside `package_path`, the environment root):
  // each directory's file entries in listing order, then its subdirectories in turn. A
  // directory, or a link the host resolves to a directory, is neither recorded nor entered;
  // another link is recorded when resolve_link finds something that is no directory. An entry
  // that cannot be read or resolved is skipped with one line on standard output.
  static CupsRecord record_file_path(const std::string& path, const std::string& package_path);
  static CupsSnapshot scan_cups_files(const std::string& package_path);
  void set_record_cups_files(CupsSnapshot snapshot);
  // Takes the snapshot that diff_cups_files compares with; a second one replaces the first.
  void cups_pre_install(const std::string& package_path);
  // The after-paths whose key its before record (paired by position) lacks, in walk order.
  static std::vector<std::string> diff_records(const std::vector<CupsRecord>& before_records,
                                               const std::vector<CupsRecord>& after_records);
  // Throws CupsSnapshotMissing without a snapshot.
  CupsDiffs diff_cups_files(const std::string& package_path) const;

  // --- the export ---

  // The differences, the whitelisted filters, the data files (ppd, mime, drv, ppd_updaters),
  // then the wrappers of filters, backends and drivers. Returns the host paths written and
  // whether the install added a mime file.
  std::pair<std::vector<std::string>, bool> cups_post_install(const std::string& package_path,
                                                              const std::string& package_name);
  // Appends package_path + each whitelisted CUPS filter of the package to `filter_diffs`.
  static void white_pre_post_install(const std::string& package_path,
                                     const std::string& package_name,
                                     std::vector<std::string>& cups_files,
                                     std::vector<std::string>& filter_diffs);
  // Copies each new data file, read inside the environment, to its host place unless something
  // is there; appends what was copied.
  static void handler_cups_not_exec(const std::vector<std::string>& txt_diffs,
                                    const std::string& package_path,
                                    std::vector<std::string>& cups_files);
  // Hands each new program to the generator with its path inside the environment and its host
  // target; appends a non-empty result. Targets below /usr, also through a link on the host,
  // are skipped.
  static void handler_cups_exec(const std::vector<std::string>& exec_diffs,
                                const std::string& package_path,
                                const CupsScriptGenerator& create_velm_exec_script,
                                const std::string& package_name,
                                std::vector<std::string>& cups_files);

  // --- the generators ---

  // Companion "<root>/<program>.velm" (exec -a "$PRINTER"), 0755, then the host wrapper, 0755.
  // An existing target is replaced unless it lies in /opt/system/lib/cups or a host package
  // owns it.
  static std::string create_filter_script(const std::string& package_name,
                                          const std::string& package_path,
                                          const std::string& filter_path,
                                          const std::string& target_path,
                                          std::vector<std::string>& cups_files);
  // Companion (exec -a "$DEVICE_URI"), 0700, then the host wrapper, 0700; an existing target
  // stays.
  static std::string create_backend_script(const std::string& package_name,
                                           const std::string& package_path,
                                           const std::string& backend_path,
                                           const std::string& target_path,
                                           std::vector<std::string>& cups_files);
  // The host wrapper only, 0755; an existing target stays.
  static std::string create_driver_script(const std::string& package_name,
                                          const std::string& package_path,
                                          const std::string& driver_path,
                                          const std::string& target_path,
                                          std::vector<std::string>& cups_files);

  // --- repacking ---

  // Rewrites the .deb at `deb_path` so that every PPD filter line naming its program by
  // absolute path names "<package>_<program file name>" instead, with that name added to
  // usr/lib/cups/filter as a link to the absolute path. Returns `deb_path`. A package with no
  // such line is left untouched, byte for byte. Throws on any failure (process::CommandError
  // for a dpkg-deb run), the file then as it was; the private working tree never outlives the
  // call.
  std::string repack_nonstandard_package(const std::string& deb_path);

 private:
  std::optional<CupsSnapshot> cups_records_;
};

}  // namespace velm
