// WhiteList::update_ppd_filters: the package's exported PPD files, rewritten as its entry asks.
#include <sys/stat.h>

#include "common/records/install_record.h"
#include "common/whitelist/ppd_filters.h"
#include "common/whitelist/whitelist.h"

namespace velm {

void WhiteList::update_ppd_filters() {
  if (!check_whitelist() || !conf.is_object()) return;
  const auto redirect = conf.find("ppd_redirect");
  if (redirect == conf.end() || redirect->is_null()) return;
  // Null stands both for an absent key and for a redirect that is no object; the files are still
  // visited then, with null handed to modify_ppd_filters_to_basename.
  const auto member = [&](const char* key) -> Json {
    if (!redirect->is_object()) return nullptr;
    const auto it = redirect->find(key);
    return it == redirect->end() ? Json(nullptr) : *it;
  };
  const Json toReplace = member("toReplace");
  const Json replaceTo = member("replaceTo");

  const Json record = records::find(package);
  if (!record.is_object()) return;
  const auto files = record.find("file");
  if (files == record.end() || !files->is_array()) return;
  for (const Json& item : *files) {
    if (!item.is_string()) {
      print_line("修改PPD文件 " + item.dump() + " 时出错: not a text");
      continue;
    }
    const std::string path = item.get<std::string>();
    struct stat st {};
    // The two text tests come before stat, so a record entry outside the exported directory costs
    // no file access. A listed file that is gone is passed over without a message.
    if (!path.ends_with(".ppd") || !path.starts_with(ppd::EXPORTED_CUPS_DIR) ||
        ::stat(path.c_str(), &st) != 0) {
      continue;
    }
    // A type error is printed with its path and the next file follows; another exception type
    // leaves the loop.
    try {
      modify_ppd_filters_to_basename(path, false, toReplace, replaceTo);
    } catch (const JsonTypeError& e) {
      print_line("修改PPD文件 " + path + " 时出错: " + e.what());
    }
  }
}

}  // namespace velm
