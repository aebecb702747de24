// The running-instance listing: a table of the running-container file.
#include <iostream>
#include <string>

#include "common/json/json.h"
#include "common/text/pad.h"
#include "common/utils/config_manager.h"
#include "run/envctl/env_ctl.h"
#include "run/envctl/env_ctl_say.h"

namespace velm {
namespace {

// A column's text: text as it is, any other plain value as JSON writes it (a number in
// decimal); null, a list or an object fills no column.
std::string cell(const Json& record, const char* key) {
  const Json& value = ConfigManager::running_record_member(record, key);
  // Text is taken before the JSON dump below, which would put quotes around it.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_array() || value.is_object()) {
    throw JsonTypeError(std::string("'") + key + "' holds no value for a column");
  }
  return json_dumps_compact(value);
}

}  // namespace

// Failed reads and failed listings both return an empty array, so the caller can tell them apart
// only by the printed message.
Json EnvCtl::ps() {
  Json doc;
  std::string error;
  switch (ConfigManager::read_running_containers(doc, error)) {
    case ConfigManager::RunningRead::kMissing:
      say("未找到容器信息文件，请先运行velm应用");
      return Json::array();
    case ConfigManager::RunningRead::kMalformed:
      complain("容器信息文件格式错误: " + error);
      try {
        // A reset that throws is only reported, so the caller still gets the empty array.
        ConfigManager::reset_running_containers();
      } catch (const std::exception& e) {
        complain(std::string("获取运行实例信息时出错: ") + e.what());
      }
      return Json::array();
    case ConfigManager::RunningRead::kUnreadable:
      complain("读取容器信息文件时出错: " + error);
      return Json::array();
    case ConfigManager::RunningRead::kRead:
      break;
  }
  // A falsy document is returned as read, whatever its JSON type, before the array check below can
  // reject it.
  if (!json_truthy(doc)) {
    say("当前没有正在运行的velm实例");
    return doc;
  }
  try {
    // The padded columns and their spaces take 45+1+10+1+30+1 = 88 characters, so OWNER starts
    // under the last 12 dashes of the rule.
    say(text::pad_right("NAME", 45) + " " + text::pad_right("PID", 10) + " " +
        text::pad_right("PACKAGE_NAME", 30) + " OWNER");
    say(std::string(100, '-'));
    if (!doc.is_array()) throw JsonTypeError("the file does not hold a list of records");
    for (const Json& record : doc) {
      // The row is printed only once complete, so a record that throws leaves no partial line.
      std::string row = text::pad_right(cell(record, "name"), 45) + " ";
      row += text::pad_right(cell(record, "pid"), 10) + " ";
      row += text::pad_right(cell(record, "package_name"), 30) + " ";
      const Json& owner = ConfigManager::running_record_member(record, "owner");
      // Unlike the cells above, a null, list or object owner is printed as JSON instead of ending
      // the listing.
      row += owner.is_string() ? owner.get<std::string>() : json_dumps_compact(owner);
      say(row);
    }
  } catch (const std::exception& e) {
    // Rows already printed stay on the output although the result is empty.
    complain(std::string("获取运行实例信息时出错: ") + e.what());
    return Json::array();
  }
  return doc;
}

}  // namespace velm
