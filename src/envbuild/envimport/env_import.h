// EnvImport: turns a packed e7u1 root, a .tar.gz archive, into the registered environment e7u1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/utils/guards.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"

namespace velm {

using BError = VelmErrors;

// What extracting a packed root would take, from one read of its stream before anything is
// written.
struct ArchiveSummary {
  // The files' data, each rounded up to whole blocks, and a block per directory member (those
  // that tar makes for members listed without their directory are not counted: the watch while
  // tar runs catches them).
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;         // the inodes: every member but hard links and device nodes
  std::vector<std::string> devices;  // the device nodes (and hard links to them), in order
  std::vector<std::string> device_members;  // the same, as the archive spells their names
  std::optional<std::string> stray;         // the first member outside the top directory
};

// Reads the gzip-compressed tar archive at `archive` once. Members are named as tar names them
// (a leading "./" or "/" dropped); `top` is the one top directory they must lie in, `block` the
// allocation unit of the file system that will hold them. Throws std::runtime_error with
// libarchive's reason when the archive cannot be read to its end.
ArchiveSummary summarize_archive(const std::string& archive, const std::string& top,
                                 std::uint64_t block);

// A size as people read it: "512 B", "3.5 KiB", "5.5 GiB".
std::string human_size(std::uint64_t bytes);

class EnvImport : public RequireRoot, public BError, public PathManager, public ShellUtils {
 public:
  // args: the environment name, then the archive's path; more words are ignored. Constructing
  // performs the import. The refusals, before anything moves: fewer than two words
  // (ARGS_ERROR), nothing at the archive path (TAR_NOT_FOUND_ERROR), a name without the
  // ".tar.gz" ending (ARGS_ERROR), an environment other than "e7u1" (UNSUPPORTED_RELEASE), an
  // archive that is no regular file or whose name gives no root name (ARGS_ERROR), a root that
  // already exists (ALREADY_EXISTS). A failed move or extraction, an archive holding more
  // than its one top directory, or a root that is not merged-usr (a real bin, sbin or lib, which
  // no container of it would show), registers nothing (IMPORT_UNPACK_ERROR); so does a save
  // directory without the room the archive's content needs, before or while it is extracted
  // (INSUFFICIENT_SPACE). Device nodes are not extracted (a container gets the host's /dev);
  // the output names them. From the move on, the output says where the archive is.
  explicit EnvImport(const std::vector<std::string>& args);

  // Moves the archive into the save directory and extracts it there, by way of a private
  // staging directory, so that only the archive's top directory lands, as the new root (0700,
  // root's: its setuid programs are nobody else's to run).
  void unpack();
  // Gives the root the host's account files and registers it.
  void copy_user_config();

  std::string tar_path;   // the archive as the caller named it
  std::string save_path;  // "save-path" of velm.json, or "/var/"
  std::string env;
  std::string path;  // where the archive is moved: save_path + its file name
  std::vector<std::string> user_config;

 private:
  std::string stem_;  // the archive's file name up to its first "."
  std::string root_;  // save_path + stem_
};

}  // namespace velm
