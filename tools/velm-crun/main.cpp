// velm-crun: starts crun where the host's cgroup layout lets it work. crun refuses a hybrid
// layout whose cgroup2 holds controllers; in a mount namespace of its own, with the unified
// hierarchy detached, it uses the v1 controllers, and its list, kill and delete from the host's
// namespace still find the container. Every other layout execs crun as it is.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/cgroup/crun_start.h"

int main(int, char** argv) {
  const velm::CrunStart& start = velm::CrunStart::host();
  if (!start.usable) {
    std::fprintf(stderr, "velm-crun: %s\n", start.problem.c_str());
    return 125;
  }
  try {
    velm::CrunStart::prepare_exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm-crun: %s\n", e.what());
    return 125;
  }
  // Found as velm finds it everywhere else: on PATH.
  argv[0] = const_cast<char*>("crun");
  ::execvp("crun", argv);
  std::fprintf(stderr, "velm-crun: cannot run crun: %s\n", std::strerror(errno));
  return 127;
}
