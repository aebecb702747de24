/*
 * Turns the error constants into two lookup tables, name to entry and code to message, and gives a
 * text for any exit code. The second table is derived from the first, and message_for reads the
 * second.
 */
#include "common/errors/errors.h"

namespace velm {

const std::map<std::string_view, ErrorEntry>& VelmErrors::entries() {
  // Built once, on the first call. The macro uses each constant's identifier as its key, so a new
  // constant needs a line here too, or message_for will treat its code as unknown.
  static const std::map<std::string_view, ErrorEntry> all = {
#define VELM_ENTRY(name) {#name, VelmErrors::name}
      VELM_ENTRY(SINGLE_ERROR),
      VELM_ENTRY(CONTAINER_NOT_INSTALL),
      VELM_ENTRY(PACKAGE_NOT_EXIST),
      VELM_ENTRY(RELEASE_NOT_EXIST),
      VELM_ENTRY(PACKAGE_DEPENDS_ERROR),
      VELM_ENTRY(PACKAGE_DPKG_EXISTS),
      VELM_ENTRY(ARCH_ERROR),
      VELM_ENTRY(PACKAGE_UNPACK_FAIL),
      VELM_ENTRY(OVSEC_REJECT_INSTALL),
      VELM_ENTRY(PACKAGE_INSTALL_FAIL),
      VELM_ENTRY(DEPENDS_ERROR),
      VELM_ENTRY(REMOVE_ERROR),
      VELM_ENTRY(OVSEC_REJECT_REMOVE),
      VELM_ENTRY(INSUFFICIENT_SPACE),
      VELM_ENTRY(ALREADY_EXISTS),
      VELM_ENTRY(NETWORK_ERROR),
      VELM_ENTRY(UNSUPPORTED_ARCH),
      VELM_ENTRY(BUILD_INSTALL_ERROR),
      VELM_ENTRY(UNSUPPORTED_RELEASE),
      VELM_ENTRY(RELEASE_CONFIG_NOT_EXIST),
      VELM_ENTRY(ARGS_ERROR),
      VELM_ENTRY(TAR_NOT_FOUND_ERROR),
      VELM_ENTRY(INSTALL_START_FAILED),
      VELM_ENTRY(CONFIG_FILE_ERROR),
      VELM_ENTRY(UNEXPECTED_ERROR),
      VELM_ENTRY(CONTAINER_TYPE_ERROR),
      VELM_ENTRY(IMPORT_UNPACK_ERROR),
      VELM_ENTRY(CGROUP_LAYOUT_ERROR),
      VELM_ENTRY(INSTANCE_STOP_FAIL),
      VELM_ENTRY(FILE_COPY_FAIL),
      VELM_ENTRY(UPGRADE_ERROR),
      VELM_ENTRY(RUN_NOT_AUTHORIZED),
      VELM_ENTRY(RUN_AGENT_UNAVAILABLE),
#undef VELM_ENTRY
  };
  return all;
}

const std::map<int, std::string>& VelmErrors::error_code() {
  static const std::map<int, std::string> table = [] {
    std::map<int, std::string> t;
    // emplace keeps the entry already there, so codes have to be unique: of two entries sharing
    // one, the later name's message would be dropped.
    for (const auto& [name, entry] : entries()) t.emplace(entry.code, std::string(entry.message));
    return t;
  }();
  return table;
}

std::string VelmErrors::message_for(int code) {
  const auto& table = error_code();
  // 17 gives "无法连接软件源"; 30, which no entry uses, gives "未知错误（代码：30）".
  if (auto it = table.find(code); it != table.end()) return it->second;
  return "未知错误（代码：" + std::to_string(code) + "）";
}

}  // namespace velm
