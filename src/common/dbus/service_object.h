// ServiceObject: the exported-object base of the system-bus services: one object at a path, under
// a well-known name, on a connection of its own; signals go out from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/dbus/connection.h"

namespace velm::dbus {

class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  ServiceObject(const ServiceObject&) = delete;
  ServiceObject& operator=(const ServiceObject&) = delete;

  Connection& bus() const { return *bus_; }
  const std::string& object_path() const { return path_; }
  // Serves calls until the connection is lost.
  void run() { bus_->run(); }

 protected:
  ServiceObject() = default;
  // Connects to the system bus, requests `name` with `flags` and exports `interface` at `path`.
  // Throws dbus::Error when any step fails.
  void register_object(const std::string& name, const std::string& path, Interface interface,
                       unsigned flags = 0);
  // Emits the declared signal `member` of the exported interface; with a `destination`, to that
  // bus client alone.
  void emit(const std::string& member, const std::vector<Value>& args,
            const std::string& destination = "");

 private:
  std::shared_ptr<Connection> bus_;
  std::string path_;
  std::string interface_;
};

}  // namespace velm::dbus
