// Admission of a removal (and of an install) by the host's application-security service.
#include <exception>

#include "common/dbus/connection.h"
#include "remove/remove/remove.h"

namespace velm {

// Connection, call and reply check share one try block, so a std::exception from any of them comes
// back as text. The function neither logs nor decides; _check_remove turns the held alternative
// into a decision.
std::variant<std::int32_t, std::string> query_application_security(SecurityQuery query,
                                                                   const std::string& name) {
  constexpr const char* kService = "com.orvet.ovsdk.applicationsec";
  constexpr const char* kPath = "/com/orvet/ovsdk/applicationsec";
  const bool install = query == SecurityQuery::kInstall;
  const char* interface = install ? "com.orvet.ovsdk.applicationsec.antiinstall"
                                  : "com.orvet.ovsdk.applicationsec.antiuninstall";
  const char* method = install ? "GetPackageInstallStatus" : "GetPackageUninstallStatus";
  try {
    auto bus = dbus::Connection::system();
    const std::vector<dbus::Value> reply =
        bus->call(kService, kPath, interface, method, {dbus::Value(dbus::bus_text(name))});
    // Checked before as_int32 reads the value: two integers, or one string, end up as failure text
    // and not as a status.
    if (reply.size() != 1 || reply[0].signature() != "i") {
      return std::string("unexpected reply signature '") + dbus::signature_of(reply) + "'";
    }
    return reply[0].as_int32();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

bool Remove::_check_remove(const std::string& name) {
  const auto answer = query_application_security(SecurityQuery::kUninstall, name);
  // get_if yields null when the variant holds the integer, so the std::get below cannot throw.
  if (const auto* failure = std::get_if<std::string>(&answer)) {
    job_log.error("获取安全卸载状态 DBus 调用失败: " + *failure);
    return true;
  }
  // Negative answers refuse too: 0 passes, 1 and -1 both throw. remove_one calls this before
  // stopping instances or purging, so a refused package is still untouched.
  if (std::get<std::int32_t>(answer) == 0) return true;
  throw VelmError(OVSEC_REJECT_REMOVE);
}

}  // namespace velm
