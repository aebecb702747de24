// Bwrap: the bubblewrap back-end. It builds bwrap's options and command line; nothing runs them.
#pragma once

#include <map>
#include <string>

#include "common/container/container.h"

namespace velm {

class Bwrap : public Container {
 public:
  Bwrap(std::string base, Logger& log);

  void create_container(const std::string& base_env, const std::string& package) override;
  // cmd, user, the base-directory binds of `package_path`, "--dev-bind /dev /dev", share_path,
  // env and `bwrap_cmd`, joined by single blanks. `options` is not read.
  std::string exec(const std::string& package_path, const std::string& bwrap_cmd,
                   const ExecOptions& options = {}) override;
  std::string_view backend_name() const override { return "bwrap"; }

  // "--bind <dir> /<last component>" per base directory of the root.
  std::string build_base_dirs(const std::string& package_path) const;
  // "--bind <p> <p>" per shared host path.
  std::string build_share_dirs() const;
  // "--setenv <name> <value>" per variable of the environment's map.
  std::string build_environment() const;

  // The parts of the line that nothing sets yet.
  std::string cmd;
  std::string user;
  std::string share_path;
  std::string env;

 private:
  std::map<std::string, std::string> base_dirs_;  // built once per root
};

}  // namespace velm
