// WhiteList: the per-package fix-ups of the whitelist file /etc/velm/whitelist/white, applied
// after an install (and "remove_files" at the end of a removal). Failures print one line on
// standard output and the next item follows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

class WhiteList : public HostMessage, public PathManager {
 public:
  // Reads the whitelist file once; a missing, broken or non-object file is an empty whitelist.
  // `container_name` (the environment the package goes into) is read by create_symbol_link only.
  explicit WhiteList(std::string package, std::optional<std::string> container_name = std::nullopt);

  // Every action but update_usr_desktops does nothing for a package without an entry.
  void update_services();       // systemctl restart <unit>, one unit at a time
  void remove_files();          // rm -rf <quoted path>, at removal
  void update_usr_desktops();   // NoDisplay=true in the top-level "desktops" entries
  void update_bin_files();      // /opt/velm/usr/bin/<command> wrappers calling velm run
  void create_symbol_link();    // host path -> the same path in the environment's merged root
  void update_copy_files();     // cp -r <source> <target>
  void update_ppd_filters();    // the package's exported PPD files, see ppd_filters.h
  void update_cmdline();        // shell lines
  void install_remove_files();  // rm -rf <quoted path>, at install
  // Nothing without an entry (or for a stored null), [] for an entry without "cups_filters",
  // else the stored value.
  std::optional<Json> get_cups_white_filters();

  std::string package;
  std::optional<std::string> container_name;
  Json white;  // the whole file; an object
  Json conf;   // the package's entry; null when there is none

 private:
  // The guard at the top of every guarded action: does the package have an entry?
  bool check_whitelist() const { return !conf.is_null(); }
  // The entry's member `key` when it is a list, else null. A member of another type (a text
  // would be walked letter by letter) is handed to `wrong` and counts as missing.
  Json list_member(const char* key, const std::function<void(const Json&)>& wrong = {}) const;
};

// One line on standard output, flushed at once.
void print_line(const std::string& line);

}  // namespace velm
