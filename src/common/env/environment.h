// Environment: the variables of a process started inside an environment (a contained process).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/host_message.h"

namespace velm {

// Variable name to value in insertion order: a name set again keeps its place, a new name goes
// to the end, a removed name disappears.
class EnvMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(const std::string& name, std::string value);
  // The value, or null when the name is absent.
  const std::string* find(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  void erase(const std::string& name);

  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // "NAME=value" in order, for a process environment.
  std::vector<std::string> to_strings() const;

  friend bool operator==(const EnvMap&, const EnvMap&) = default;

 private:
  std::vector<Entry> entries_;
};

class Environment : public HostMessage {
 public:
  // `release`: the edition or environment name of the target, as the caller has it.
  // `caller_uid`: the user a service acts for (its bus caller), when it knows one; it chooses
  // whose session-bus proxy the process gets when neither SUDO_UID nor a non-root real uid
  // names the invoking user.
  explicit Environment(const std::optional<std::string>& release = std::nullopt,
                       std::optional<uid_t> caller_uid = std::nullopt);

  // The calling process's environment, listed names with non-empty values first in list
  // order, then every other variable in the environment's own order.
  EnvMap get_host_environment() const;
  // Applies the container defaults to `envs`; the constructor applies it once. Each further
  // call appends the path suffixes again.
  void _update_environment();

  std::vector<std::string> host_envs_list;
  std::vector<std::string> container_envs;
  EnvMap envs;
  std::optional<std::string> release;
  std::optional<uid_t> caller_uid;

 private:
  std::optional<std::uint32_t> session_bus_user() const;
};

}  // namespace velm
