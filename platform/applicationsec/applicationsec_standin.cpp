// An application-security service for the private test bus: answers the install and removal
// admission of com.orvet.ovsdk.applicationsec from a table and records every call.
//
//   velm-applicationsec-standin TABLE.json CALLS
//   {"mode": "answer", "default": 0, "install": {"foo": 1}, "uninstall": {"bar": -3}}
//
// "mode": "answer" (the table's number for the package, else "default"), "error" (an error
// reply to every call) or "silent" (no reply ever: the call hangs until the bus gives up).
// Each call appends "<method> <package>\n" to CALLS in one write. Prints "ready" once it owns
// the name, then serves until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/dbus/connection.h"
#include "common/fs/fd.h"

namespace {

using velm::dbus::Value;

constexpr const char* kName = "com.orvet.ovsdk.applicationsec";
constexpr const char* kPath = "/com/orvet/ovsdk/applicationsec";

struct Table {
  std::string mode = "answer";
  std::int32_t fallback = 0;
  nlohmann::json install = nlohmann::json::object();
  nlohmann::json uninstall = nlohmann::json::object();
};

Table read_table(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  const auto doc = nlohmann::json::parse(in);
  Table t;
  t.mode = doc.value("mode", "answer");
  t.fallback = doc.value("default", 0);
  t.install = doc.value("install", nlohmann::json::object());
  t.uninstall = doc.value("uninstall", nlohmann::json::object());
  if (t.mode != "answer" && t.mode != "error" && t.mode != "silent") {
    throw std::runtime_error("unknown mode " + t.mode);
  }
  return t;
}

velm::dbus::Method admission(const char* method, const nlohmann::json& answers, const Table& table,
                             const std::string& calls) {
  return velm::dbus::Method{
      method, {{"package", "s"}}, {{"status", "i"}}, [=, &table](velm::dbus::MethodCall& call) {
        const std::string package = call.args().at(0).as_string();
        velm::files::Fd out(::open(calls.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (out)
          velm::files::write_all(out.get(), std::string(method) + " " + package + "\n", calls);
        if (table.mode == "error") {
          throw velm::dbus::Error("com.orvet.ovsdk.applicationsec.Error.Failed",
                                  "the security policy cannot be read");
        }
        if (table.mode == "silent") {
          for (;;) ::pause();
        }
        const std::int32_t status =
            answers.contains(package) ? answers[package].get<std::int32_t>() : table.fallback;
        return std::vector<Value>{Value(status)};
      }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velm-applicationsec-standin TABLE.json CALLS\n";
    return 2;
  }
  try {
    const Table table = read_table(argv[1]);
    const std::string calls = argv[2];
    auto bus = velm::dbus::Connection::open(velm::dbus::Connection::system_bus_address());
    if (bus->request_name(kName) != velm::dbus::RequestNameReply::primary_owner) {
      std::cerr << "velm-applicationsec-standin: " << kName << " is owned already\n";
      return 1;
    }
    bus->export_object(
        kPath,
        {velm::dbus::Interface{"com.orvet.ovsdk.applicationsec.antiinstall",
                               {admission("GetPackageInstallStatus", table.install, table, calls)}},
         velm::dbus::Interface{
             "com.orvet.ovsdk.applicationsec.antiuninstall",
             {admission("GetPackageUninstallStatus", table.uninstall, table, calls)}}});
    std::cout << "ready" << std::endl;
    bus->run();
  } catch (const std::exception& e) {
    std::cerr << "velm-applicationsec-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
