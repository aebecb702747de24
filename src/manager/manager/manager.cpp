#include "manager/manager/manager.h"

#include <string_view>

#include "common/json/json.h"
#include "common/records/install_record.h"
#include "common/text/pad.h"

namespace velm {
namespace {

using text::pad_right;

// The registry's whole document: an empty object when the file is missing. A damaged one is
// refused (ConfigFileError), never listed as empty.
Json read_registry() {
  Json doc = ConfigManager::get_record_json(PathManager::RELEASE_JSON);
  return doc.is_null() ? Json::object() : doc;
}

// The text form of a stored value: text as stored, anything else as its JSON text.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A field printed as text: text as stored, a number in decimal, "N/A" for anything else or
// nothing.
std::string text_or_na(const Json& record, const char* key) {
  if (!record.is_object()) return "N/A";
  auto it = record.find(key);
  return it != record.end() && (it->is_string() || it->is_number()) ? text_form(*it) : "N/A";
}

// The entries of a record's path list; nothing when it is absent or not a list ("" included).
const Json& paths(const Json& record, const char* key) {
  static const Json none = Json::array();
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : none;
}

bool is_driver_container(std::string_view key) {
  return key == "e7u1Driver" || key == "dkmsContainer" || key == "shadowDriver";
}

// The record of `package`; null, with the not-installed line printed, when it has none (or the
// file is missing).
Json record_of(const std::string& package, std::ostream& out) {
  Json doc = records::all();
  auto it = doc.find(package);
  if (it != doc.end() && !it->is_null()) return std::move(*it);
  out << "软件包" << package << "未安装\n" << std::flush;
  return nullptr;
}

}  // namespace

void Manager::get_build_envs() const {
  const Json registry = read_registry();
  std::string out;
  for (const auto& [name, value] : registry.items()) out += name + "\n";
  out_ << out << std::flush;
}

void Manager::get_install_packages() const {
  std::string out =
      pad_right("软件包名", 47) + pad_right("软件包版本号", 39) + pad_right("运行环境", 14) + "\n";
  out += std::string(50, '=') + " " + std::string(44, '=') + " " + std::string(13, '=') + "\n";
  const Json recorded = records::all();
  for (const auto& [key, record] : recorded.items()) {
    if (is_driver_container(key)) continue;
    out += pad_right(key, 51) + pad_right(text_or_na(record, "version"), 45) +
           pad_right(text_or_na(record, "base_env"), 35) + "\n";
  }
  out_ << out << std::flush;
}

void Manager::get_packages_list(const std::string& package) const {
  const Json record = record_of(package, out_);
  if (record.is_null()) return;
  std::string out;
  for (const char* key : {"file", "container_file"}) {
    for (const auto& entry : paths(record, key)) out += text_form(entry) + "\n";
  }
  out_ << out << std::flush;
}

void Manager::get_package_size(const std::string& package) const {
  const Json record = record_of(package, out_);
  if (record.is_null()) return;
  std::string size = "0";
  if (record.is_object()) {
    auto it = record.find("package_size");
    if (it != record.end() && !it->is_null()) size = text_form(*it);
  }
  out_ << "Package: " << package << "\nInstalled-Size: " << size
       << "\nVersion: " << text_or_na(record, "version") << "\n"
       << std::flush;
}

void Manager::search(const std::string& keyword) const {
  const Json recorded = records::all();
  std::string out;
  for (const auto& [key, record] : recorded.items()) {
    for (const char* list : {"container_file", "file"}) {
      for (const auto& entry : paths(record, list)) {
        if (!entry.is_string()) continue;
        const auto& path = entry.get_ref<const std::string&>();
        if (path.find(keyword) != std::string::npos) out += key + ": " + path + "\n";
      }
    }
  }
  out_ << out << std::flush;
}

}  // namespace velm
