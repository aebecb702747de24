// SANE front ends run as a sandbox user with a SANE configuration of their own, and what they
// leave behind: their output, the bridge's log, the executors they started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "bridge_peer.h"

namespace bridge_test {

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a shell command as the user with SANE_CONFIG_DIR set and extra "NAME=value" entries.
Outcome runFrontEnd(const Account& user, const std::string& command, const std::string& configDir,
                    const std::vector<std::string>& env = {});
// The same started in the background; output goes to <base>.out and <base>.err.
pid_t startFrontEnd(const Account& user, const std::string& command, const std::string& configDir,
                    const std::vector<std::string>& env, const std::string& base);

// scanimage's own lines, without the bridge's log lines that reach standard error.
std::string scanimageLines(const std::string& err);

// The bridge's log of a user.
std::string bridgeLog(const Account& user);
void clearBridgeLog(const Account& user);

bool waitGone(pid_t pid, int ms);

// The processes named vodo-app whose environment holds the given "NAME=value" entry.
std::vector<pid_t> executorsWith(const std::string& marker);

// Leaves the sandbox's chroot for a mount namespace of this process whose root is the sandbox's
// tree: a user namespace cannot be made inside a chroot, and launchers of ours make one. Must be
// called while the process has one thread.
void leaveChroot();

}  // namespace bridge_test
