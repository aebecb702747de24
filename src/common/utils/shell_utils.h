// ShellUtils: running host commands (captured or streamed) and copying package-tree files.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log/logger.h"

namespace velm {

namespace fs = std::filesystem;

// A text is split shell-style (without any expansion); a list is the argument vector as it is.
using Command = std::variant<std::string, std::vector<std::string>>;

class RunAgentHooks;  // what the token-tagged runner uses of the run agent (shell_utils_pty.h)
class ProcessTable;   // command token to running process (shell_utils_pty.h)

class ShellUtils {
 public:
  // Pseudo-terminal runners: the child's lines reach the logger while it runs. With
  // `processes`, the child is entered there under `token` while it runs, so that another thread
  // can signal it without racing its reaping. With `whole_lines`, a line cut between two reads of
  // the terminal is joined before it is passed on.
  static int run_command_realtime(const Command& command, Logger* log = nullptr,
                                  ProcessTable* processes = nullptr, const std::string& token = {},
                                  bool whole_lines = false);
  // `self_log` is the calling object's own log, used on the failure path only. Its lines are
  // whole wherever the terminal's reads fall (at most 64 KiB of one line is held back).
  static int run_command_line_realtime(Logger& self_log, const Command& command,
                                       RunAgentHooks* dbus_obj = nullptr,
                                       const std::optional<std::string>& token = std::nullopt,
                                       Logger* log = nullptr);
  static void _dbus_stream(int fd, const std::function<void(const std::string&)>& logger_func);

  // Captured runners: /bin/sh -c, stdout and stderr as one stream, held whole. The output keeps
  // the command's bytes (CR turned into LF, one final LF dropped), UTF-8 or not; make valid text
  // with utf8::make_valid (common/text/utf8.h) where it must be valid, as in a bus message.
  static std::string run_command(const std::string& command);
  static void remove_dir(const fs::path& dir);
  static int run_command_status(const std::string& command);
  static std::pair<int, std::string> run_command_status_output(const std::string& command);
  static void copy_file(const fs::path& file, const fs::path& target);

  // Environment-root copies: copy_file for a target inside a root. `file` is followed when it is
  // a link; `rel` is placed below `root` with every link on the way resolved inside the root and
  // each missing directory made (0777 less the umask); a link standing at the target is replaced,
  // never written through. The copy is made 0600, written, then given the source's permission
  // bits and renamed into place. Returns false, doing nothing, when `file` does not exist; every
  // other failure throws std::system_error.
  static bool copy_file_in_root(const fs::path& file, const fs::path& root, const std::string& rel);

  // The host files of /etc that a new environment root receives, in copy order.
  static constexpr std::array<const char*, 16> USER_CONFIG{
      "passwd",   "shadow",   "group",     "gshadow",   "subgid",  "subuid",
      "passwd-",  "shadow-",  "group-",    "gshadow-",  "subgid-", "subuid-",
      "uid_list", "timezone", "localtime", "locale.gen"};
  // Copies /etc/<name> of the host to <root>/etc/<name> for each name, in order, with
  // copy_file_in_root: a host file that does not exist is skipped without a word; any other
  // failure goes to `report` as "权限不足: <error>" (permission denied) or
  // "拷贝配置文件失败: <error>", and the next name follows.
  static void copy_account_files(const std::vector<std::string>& names, const fs::path& root,
                                 const std::function<void(const std::string&)>& report);
  // A tree under /tmp that root fills: an existing entry of the caller's own (an earlier run's
  // tree or a link) is moved aside and removed, then the directory is made anew (0755, owned by
  // the caller). Another user's entry is theirs: it stays as it is and the call throws, as it
  // does when the directory cannot be made.
  static void make_fresh_dir(const fs::path& dir);

  // Package-tree copies. `is_ostree` is the calling object's HostMessage::is_ostree().
  static void velm_vp_cp(const fs::path& file, bool is_ostree, bool icons = false, int index = 3,
                         Logger* log = nullptr);
  static void resolve_copy(const fs::path& file_path, const std::string& unpack_path);
};

// Where a link inside an unpacked tree points, an absolute target taken inside the tree.
fs::path resolve_link(const fs::path& path, const std::string& package_path);

// Does a host package own `path` (dpkg-query -S)? Unknown (dpkg-query failing) counts as yes: a
// file that may be the host's is never replaced.
bool owned_by_host_package(const std::string& path);

}  // namespace velm
