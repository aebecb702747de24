// CrunStart: how this process starts crun on the host's cgroup layout. Every crun call of the
// system (a run, list, ps, kill, delete) takes its program from here.
#pragma once

#include <string>
#include <vector>

#include "common/cgroup/cgroup_layout.h"
#include "common/log/logger.h"

namespace velm {

struct CrunStart {
  static constexpr const char* CRUN = "/usr/bin/crun";
  // Starts crun in a mount namespace of its own where the layout needs one.
  static constexpr const char* LAUNCHER = "/usr/libexec/velm/velm-crun";

  cgroups::Layout layout;
  cgroups::Facts facts;
  std::string program;  // for runs: CRUN or LAUNCHER
  bool usable = true;   // false: no way to start crun works here
  std::string problem;  // for a layout that is not usable: what was found and the fix

  // Decided once per process, at the first call.
  static const CrunStart& host();
  // The decision for a given layout and whether this process may make a mount namespace.
  static CrunStart decide(const cgroups::Facts& facts, bool can_unshare);

  // Refuses, before anything is mounted or recorded, when crun cannot work here: logs the
  // problem and throws VelmError(CGROUP_LAYOUT_ERROR).
  static void require(Logger& log);
  // The argument vector of one crun call (list, ps, kill, delete): "crun" from PATH, or the
  // launcher, which looks crun up the same way; then `args`.
  static std::vector<std::string> command(std::vector<std::string> args);
  // For a process about to exec crun itself (velm run): enters the namespace the layout needs
  // and returns CRUN, so no launcher stands between.
  static std::string prepare_exec();
};

}  // namespace velm
