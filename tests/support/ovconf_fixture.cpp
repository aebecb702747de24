/*
 * Collects schema documents and user values in memory, then writes them out as a tree of JSON
 * files and points the environment variable at it. The adding calls return the object so that they
 * can be chained, and nothing reaches the disk before write(). The static functions are separate
 * from the store: they install or remove the library itself.
 */
#include "support/ovconf_fixture.h"

#include <stdlib.h>

#include <stdexcept>

#include "support/support.h"

namespace velm::test {

OvconfFixture::json OvconfFixture::mapping_rules_enum() {
  return {{"velm-first", 0}, {"host-only", 1}, {"custom", 2}};
}

OvconfFixture::json OvconfFixture::key(const std::string& type, json default_value, json extra) {
  json k = {{"type", type}, {"default", std::move(default_value)}};
  // Extras are applied last, so one named "type" or "default" replaces the value set above.
  for (auto& [name, value] : extra.items()) k[name] = value;
  return k;
}

OvconfFixture::OvconfFixture(std::filesystem::path dir) : dir_(std::move(dir)) {}

OvconfFixture& OvconfFixture::add_schema(const std::string& version, const std::string& id,
                                         json keys, const std::string& summary,
                                         const std::string& description) {
  // The application is the id up to its first dot: "velm-deploy-test.e8.0" goes under
  // "velm-deploy-test". An id without a dot is used whole, because substr then gets npos.
  json& doc = files_[id.substr(0, id.find('.'))][version];
  if (doc.is_null()) doc = {{"schemas", json::array()}};
  doc["schemas"].push_back(
      {{"id", id}, {"summary", summary}, {"description", description}, {"keys", std::move(keys)}});
  return *this;
}

OvconfFixture& OvconfFixture::add_deployment() {
  const auto root = source_dir() / "tests/support/ovconf/deployment";
  for (const auto& app : std::filesystem::directory_iterator(root)) {
    for (const auto& file : std::filesystem::directory_iterator(app.path())) {
      json doc = json::parse(read_file(file.path()));
      for (auto& s : doc["schemas"]) {
        // stem() drops only the last extension, so 1.0.json gives version "1.0".
        add_schema(file.path().stem(), s["id"], s["keys"], s.value("summary", ""),
                   s.value("description", ""));
      }
    }
  }
  return *this;
}

OvconfFixture& OvconfFixture::set_user_value(const std::string& version, const std::string& id,
                                             const std::string& key, json value) {
  // Missing levels are created on the way, and a second call for the same key replaces the value.
  user_["values"][version][id][key] = std::move(value);
  return *this;
}

void OvconfFixture::write() const {
  for (const auto& [app, versions] : files_) {
    for (const auto& [version, doc] : versions) {
      write_file(dir_ / "schemas" / app / (version + ".json"), doc.dump(4) + "\n");
    }
  }
  write_file(dir_ / "user.json", user_.dump(4) + "\n");
  setenv(kEnv, dir_.c_str(), 1);
}

void OvconfFixture::install_library() {
  if (!in_sandbox()) throw std::logic_error("install_library runs only in the sandbox");
  auto [rc, out] =
      sh("cmake --install '" + binary_dir().string() + "' --component ovconf2 --prefix /usr");
  if (rc != 0) throw std::runtime_error("installing libovconf2 failed: " + out);
}

void OvconfFixture::uninstall_library() {
  if (!in_sandbox()) throw std::logic_error("uninstall_library runs only in the sandbox");
  // rm -f accepts patterns that match nothing, so ldconfig still runs when no copy was installed.
  auto [rc, out] =
      sh("rm -f /usr/lib/libovconf2.so* /usr/lib/*/libovconf2.so* /usr/local/lib/libovconf2.so* "
         "/usr/local/lib/*/libovconf2.so* && ldconfig");
  if (rc != 0) throw std::runtime_error("removing libovconf2 failed: " + out);
}

void OvconfLibraryEnvironment::SetUp() {
  if (!in_sandbox()) return;
  // Removing first also clears copies under /usr/local, which the install step with prefix /usr
  // would not overwrite.
  OvconfFixture::uninstall_library();
  OvconfFixture::install_library();
}

}  // namespace velm::test
