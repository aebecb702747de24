// EnvCtl: the running application instances (listing, stopping with their process trees) and
// file copies between the host and an environment. Speaks only through lines on stdout.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace velm {

// First components of a path that, on the way into an environment, lie below its merge root.
inline constexpr std::array<std::string_view, 9> HOST_MERGE_DIRS = {
    "bin", "usr", "var", "etc", "lib", "opt", "root", "sbin", "lib64"};

class EnvCtl {
 public:
  // One of the two paths is "env_name:relative_path", the other a host path. True when copied;
  // false after a printed refusal or failure. Throws when the target's parent directories
  // cannot be made.
  bool copy_file_bidirectional(const std::string& src_path, const std::string& dest_path);
  bool _copy_to_env(const std::string& src_path, const std::string& dest_path);
  bool _copy_from_env(const std::string& src_path, const std::string& dest_path);

  // Prints the table of the running-container file; the value read, or [] after a failure.
  Json ps();

  // Kills and deletes every running instance of the application; true when one was deleted.
  bool stop(const std::string& package_name);

  // Kills the descendants of `pid`, then `pid` itself; reports failures as lines.
  void _kill_process_tree(long long pid);
  // Text holding a decimal integer (white space around it allowed).
  void _kill_process_tree(const std::string& pid);

  // Deletes the crun containers named with the application's prefix.
  void _cleanup_orphaned_containers(const std::string& package_name);
};

}  // namespace velm
