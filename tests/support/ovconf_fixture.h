// OvconfFixture: a libovconf2 store for tests, and the stand-in's installation in the sandbox.
// The store is written where the stand-in reads it (OVCONF2_DIR): schemas/<app>/<version>.json
// and user.json.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace velm::test {

class OvconfFixture {
 public:
  using json = nlohmann::ordered_json;
  static constexpr const char* kEnv = "OVCONF2_DIR";

  // Enumeration of the deployment mapping rules.
  static json mapping_rules_enum();
  // One key's schema entry: type tag ("b", "i", "x", "u", "t", "d", "s", "as"), default, and any
  // of "summary", "description", "range" ([min, max]), "enum" ({nick: number}), "writable".
  static json key(const std::string& type, json default_value, json extra = json::object());

  explicit OvconfFixture(std::filesystem::path dir);

  // Adds a configuration id with its keys ({name: key(...)}) under the version of its
  // application (the id's first dotted part).
  OvconfFixture& add_schema(const std::string& version, const std::string& id, json keys,
                            const std::string& summary = "", const std::string& description = "");
  // The deployment applications at version "1.0": "orvet-velm-deploy" (ids .e7, .e7u1, .e8) and
  // "velm-deploy-fonts" (ids .e7u1, .e7u1.off, .e8), from tests/support/ovconf/deployment.
  OvconfFixture& add_deployment();
  // A user value over a schema default.
  OvconfFixture& set_user_value(const std::string& version, const std::string& id,
                                const std::string& key, json value);

  // Writes the store and points OVCONF2_DIR at it. The library reads it at its first call; one
  // that has already read another store needs velm::ovconf::reload().
  void write() const;
  const std::filesystem::path& dir() const { return dir_; }

  // Sandbox only: installs the built stand-in with its own install step (into /usr, registered
  // with ldconfig), or removes every installed libovconf2 and refreshes the linker cache.
  static void install_library();
  static void uninstall_library();

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::map<std::string, json>> files_;  // app -> version -> document
  json user_ = {{"values", json::object()}, {"extends", json::object()}};
};

// Installs the stand-in once before a test program's tests, inside the sandbox (elsewhere it does
// nothing, and the tests are expected to skip):
//   ::testing::AddGlobalTestEnvironment(new velm::test::OvconfLibraryEnvironment);
class OvconfLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace velm::test
