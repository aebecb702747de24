// Real crun containers for tests (sandbox only): a read-only root made of the host's /usr, and
// detached containers under given names that run a shell script; every container started is
// deleted, and the root taken down, with the object.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace velm::test {

class CrunContainers {
 public:
  // `dir` holds the root and the bundles; it is removed at the end.
  explicit CrunContainers(const std::string& dir);
  ~CrunContainers();
  CrunContainers(const CrunContainers&) = delete;
  CrunContainers& operator=(const CrunContainers&) = delete;

  // Starts a detached container `name` running `script` under /bin/sh; fails the test when crun
  // refuses.
  void start(const std::string& name, const std::string& script = "exec sleep 1000");
  // Starts `name` as velm run does: crun run waiting in the foreground for the container, with
  // /dev/null for its streams; the pid of that crun run (the caller reaps it).
  pid_t run_attached(const std::string& name, const std::string& script = "exec sleep 1000");
  // The host pid of a container's first process, as crun lists it; 0 (and a failure) when it is
  // not listed.
  pid_t pid_of(const std::string& name) const;
  // The names crun lists.
  std::set<std::string> listed() const;

 private:
  // Writes the bundle of `name` (deleted with the object); its directory.
  std::string bundle(const std::string& name, const std::string& script);

  std::string dir_;
  std::vector<std::string> names_;
};

// A fresh random UUID, as the kernel gives it.
std::string uuid();

}  // namespace velm::test
