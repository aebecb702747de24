// Container::container_installed: dpkg's answer, read in process where it can be.
#include <string>
#include <string_view>

#include "common/container/container.h"
#include "common/deb/status.h"

namespace velm {

bool Container::container_installed(const std::string& container) {
  const deb::FieldAnswer status = deb::query_field(container, "Status");
  return status.status == 0 && status.output.find("install ok installed") != std::string::npos;
}

}  // namespace velm
