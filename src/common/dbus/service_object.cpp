/*
 * Puts one interface on the system bus under a requested name, then sends its signals with the
 * path and interface name kept from registration.
 */
#include "common/dbus/service_object.h"

namespace velm::dbus {

void ServiceObject::register_object(const std::string& name, const std::string& path,
                                    Interface interface, unsigned flags) {
  auto bus = Connection::open(Connection::system_bus_address());
  bus->request_name(name, flags);
  interface_ = interface.name;
  bus->export_object(path, {std::move(interface)});
  path_ = path;
  // Stored last, so if a first registration throws, emit still refuses.
  bus_ = std::move(bus);
}

void ServiceObject::emit(const std::string& member, const std::vector<Value>& args,
                         const std::string& destination) {
  if (!bus_) throw Error(ERROR_FAILED, "the object is not on the bus");
  bus_->emit_signal(path_, interface_, member, args, destination);
}

}  // namespace velm::dbus
