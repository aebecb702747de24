/*
 * Turns the cgroup layout and the process's right to unshare into one record: which program starts
 * crun, and whether that can work at all. host() keeps the record for the whole process, and
 * require, command and prepare_exec all read it from there. decide works from its arguments alone,
 * so it can be called for a layout other than the host's.
 */
#include "common/cgroup/crun_start.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/errors/errors.h"

namespace velm {
namespace {

// Whether this process holds CAP_SYS_ADMIN in its effective set: unshare needs it.
bool can_make_namespace() {
  // Version 3 capability sets are 64 bits wide, handed over as two 32-bit halves, hence the array
  // of two. Pid 0 asks about the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_SYS_ADMIN is 21, so this tests bit 21 of data[0]. A failed capget above counts as not
  // holding it.
  return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

}  // namespace

CrunStart CrunStart::decide(const cgroups::Facts& facts, bool can_unshare) {
  // Starts from the plain case, crun run directly and usable; the branches below change only what
  // differs.
  CrunStart start{cgroups::decide(facts), facts, CRUN, true, {}};
  const std::string found = cgroups::describe(start.layout, facts);
  if (start.layout == cgroups::Layout::kNone) {
    start.usable = false;
    start.problem = "crun cannot run containers here: " + found +
                    "; mount cgroup2 on /sys/fs/cgroup (boot with cgroup v2: "
                    "systemd.unified_cgroup_hierarchy=1)";
  } else if (cgroups::needs_private_namespace(start.layout)) {
    start.program = LAUNCHER;
    if (!can_unshare) {
      start.usable = false;
      start.problem = "crun cannot run containers here: " + found +
                      " needs a mount namespace of its own, which only root can make; run as "
                      "root or boot with cgroup v2 (systemd.unified_cgroup_hierarchy=1)";
    }
  }
  return start;
}

const CrunStart& CrunStart::host() {
  // A local static is initialised once even with several threads calling. Mounts or capabilities
  // that change later are not noticed.
  static const CrunStart start = decide(cgroups::probe(), can_make_namespace());
  return start;
}

void CrunStart::require(Logger& log) {
  const CrunStart& start = host();
  if (start.usable) return;
  throw VelmError(VelmErrors::CGROUP_LAYOUT_ERROR, log,
                  std::string(VelmErrors::CGROUP_LAYOUT_ERROR.message) + ": " + start.problem);
}

std::vector<std::string> CrunStart::command(std::vector<std::string> args) {
  const CrunStart& start = host();
  args.insert(args.begin(), start.program == LAUNCHER ? LAUNCHER : "crun");
  return args;
}

std::string CrunStart::prepare_exec() {
  const CrunStart& start = host();
  // This changes the calling process itself, so it belongs right before the exec. `usable` is not
  // consulted here: a refused unshare comes out as std::system_error.
  if (cgroups::needs_private_namespace(start.layout)) cgroups::enter_private_namespace();
  return CRUN;
}

}  // namespace velm
