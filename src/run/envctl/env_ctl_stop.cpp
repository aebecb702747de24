// Stopping an application's instances: the process-tree kill, the crun deletes, the write-back
// of the running-container file and the leftover cleanup.
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "common/cgroup/crun_start.h"
#include "common/json/json.h"
#include "common/process/process_handle.h"
#include "common/process/run.h"
#include "common/text/lines.h"
#include "common/utils/config_manager.h"
#include "run/envctl/env_ctl.h"
#include "run/envctl/env_ctl_say.h"

namespace velm {
namespace {

using process::ProcessHandle;

// A decimal integer as text: its canonical digits ("-5", "4242") and, when it fits, its value.
struct Decimal {
  std::string text;
  std::optional<long long> value;
};

// Text of an optional sign and decimal digits, with white space around it allowed.
std::optional<Decimal> parse_decimal(std::string_view raw) {
  const std::string s = text::strip(raw);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  Decimal d;
  d.text = (negative && digits != "0" ? "-" : "") + std::string(digits);
  long long v = 0;
  if (std::from_chars(d.text.data(), d.text.data() + d.text.size(), v).ec == std::errc{}) {
    d.value = v;
  }
  return d;
}

// A record's "pid" as an integer: an integer as it is, a number with a fraction by its integer
// part, text as parse_decimal reads it. Absent for anything else that can stand for a value
// (true, false, NaN, text that is no integer); null, a list or an object is an error.
std::optional<Decimal> pid_of(const Json& pid) {
  switch (pid.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return parse_decimal(json_dumps(pid));
    case Json::value_t::number_float: {
      const double f = pid.get<double>();
      if (!std::isfinite(f)) return std::nullopt;
      return parse_decimal(fmt::format("{:.0f}", std::trunc(f)));
    }
    case Json::value_t::string:
      return parse_decimal(pid.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return std::nullopt;
    default:
      throw JsonTypeError("pid " + json_dumps(pid) + " is not a number");
  }
}

// How a pid that is no integer is shown: text as it is, anything else as JSON.
std::string shown(const Json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : json_dumps_compact(value);
}

// An instance name of the application: its prefix "crun_<package>_" (the closing "_" keeps foo
// from foobar's instances), whatever follows, as instances of any velm release are named. A name
// reaches crun as one path component of its state, so it holds no "/".
bool is_instance_name(std::string_view name, const std::string& package_name) {
  const std::string prefix = "crun_" + package_name + "_";
  return name.starts_with(prefix) && name.find('/') == std::string_view::npos;
}

struct Target {
  std::string name;
  Decimal pid;
};

// The instances of `package_name` in the document, in file order.
std::vector<Target> select_targets(const Json& doc, const std::string& package_name) {
  std::vector<Target> targets;
  if ((doc.is_object() || doc.is_string()) && !json_truthy(doc)) return targets;
  if (!doc.is_array()) throw JsonTypeError("the file does not hold a list of records");
  for (const Json& record : doc) {
    const Json& package = ConfigManager::running_record_member(record, "package_name");
    if (!package.is_string() || package.get_ref<const std::string&>() != package_name) continue;
    const Json& pid = ConfigManager::running_record_member(record, "pid");
    const auto converted = pid_of(pid);
    if (!converted) {
      complain("无效的PID值: " + shown(pid));
      continue;
    }
    const Json& name = ConfigManager::running_record_member(record, "name");
    if (!name.is_string() || !is_instance_name(name.get_ref<const std::string&>(), package_name)) {
      continue;
    }
    targets.push_back({name.get<std::string>(), *converted});
  }
  return targets;
}

// Container name to process id (canonical decimal text) from `crun list`; empty when crun fails.
std::map<std::string, std::string> crun_pids() {
  std::map<std::string, std::string> pids;
  process::SplitRunResult listed;
  try {
    listed = process::run_split(CrunStart::command({"list"}));
  } catch (const std::system_error&) {
    return pids;
  }
  if (listed.status != 0) return pids;
  // Every line after the header.
  for (std::size_t start = listed.output.find('\n'); start != std::string::npos;) {
    const std::size_t end = listed.output.find('\n', start + 1);
    const auto fields = text::split_words(
        std::string_view(listed.output)
            .substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    if (fields.size() >= 6) {
      if (const auto pid = parse_decimal(fields[1])) pids[std::string(fields[0])] = pid->text;
    }
    start = end;
  }
  return pids;
}

process::SplitRunResult crun(std::vector<std::string> words) {
  return process::run_split(CrunStart::command(std::move(words)));
}

}  // namespace

bool EnvCtl::stop(const std::string& package_name) {
  Json doc;
  std::string error;
  switch (ConfigManager::read_running_containers(doc, error)) {
    case ConfigManager::RunningRead::kMissing:
      complain("未找到容器信息文件，请先运行velm应用");
      return false;
    case ConfigManager::RunningRead::kMalformed:
      complain("容器信息文件格式错误: " + error);
      return false;
    case ConfigManager::RunningRead::kUnreadable:
      complain("读取容器信息文件时出错: " + error);
      return false;
    case ConfigManager::RunningRead::kRead:
      break;
  }
  try {
    const std::vector<Target> targets = select_targets(doc, package_name);
    if (targets.empty()) {
      complain("未找到名为 '" + package_name + "' 的运行实例");
      _cleanup_orphaned_containers(package_name);
      return false;
    }

    // A pid that crun does not give for that very container (the file may be anyone's) is left
    // alone; every kill comes before the first delete. velm run's own record names the crun run
    // that waits for the container: the forced delete ends the container's processes, all of
    // its cgroup, where a kill of that crun run's tree would let a process forked meanwhile go.
    const auto pids = crun_pids();
    for (const Target& t : targets) {
      const auto it = pids.find(t.name);
      if (it != pids.end() && it->second == t.pid.text && t.pid.value) {
        _kill_process_tree(*t.pid.value);
      }
    }

    std::vector<std::string> stopped;
    for (const Target& t : targets) {
      const process::SplitRunResult first = crun({"delete", "-f", t.name});
      if (first.status == 0) {
        say("已停止容器: " + t.name);
        stopped.push_back(t.name);
        continue;
      }
      // A crun run that was waiting for the container removes it itself once its processes
      // are killed: a container that crun no longer lists is stopped.
      if (!crun_pids().contains(t.name)) {
        say("已停止容器: " + t.name);
        stopped.push_back(t.name);
        continue;
      }
      say("尝试强制停止容器: " + t.name);
      // crun's delete takes no timeout: the forced form is a kill, then the delete again.
      crun({"kill", t.name, "KILL"});
      if (crun({"delete", "-f", t.name}).status == 0) {
        say("已强制停止容器: " + t.name);
        stopped.push_back(t.name);
      } else {
        complain("停止容器失败: " + t.name + ", 错误: " + first.error);
      }
    }
    if (stopped.empty()) return false;

    // Every record read must have a name to be kept or dropped by; the write-back itself takes
    // the file as it is by then, so that records the agent added meanwhile stay.
    for (const Json& record : doc) ConfigManager::running_record_member(record, "name");
    try {
      ConfigManager::remove_running_containers(stopped, doc);
    } catch (const std::exception& e) {
      complain(std::string("更新容器信息文件时出错: ") + e.what());
    }
    return true;
  } catch (const std::exception& e) {
    complain(std::string("停止容器时出错: ") + e.what());
    return false;
  }
}

void EnvCtl::_cleanup_orphaned_containers(const std::string& package_name) {
  try {
    const process::SplitRunResult listed = crun({"list", "-q"});
    if (listed.status != 0) return;
    const std::string ids = text::strip(listed.output);
    std::size_t start = 0;
    while (start <= ids.size()) {
      const std::size_t end = std::min(ids.find('\n', start), ids.size());
      const std::string id = ids.substr(start, end - start);
      start = end + 1;
      if (text::strip(id).empty() || !is_instance_name(id, package_name)) continue;
      const process::SplitRunResult deleted = crun({"delete", "-f", id});
      if (deleted.status == 0) {
        say("已清理残留容器: " + id);
      } else {
        complain("清理残留容器失败: " + id + ", 错误: " + deleted.error);
      }
    }
  } catch (const std::exception& e) {
    complain(std::string("清理残留容器时发生异常: ") + e.what());
  }
}

void EnvCtl::_kill_process_tree(const std::string& pid) {
  const auto d = parse_decimal(pid);
  if (!d) {
    complain("无效的PID值: " + pid);
    return;
  }
  if (!d->value) {
    // Beyond any id: no process can have it.
    complain((d->text.starts_with('-') ? "无效的PID值: " : "进程不存在: ") + d->text);
    return;
  }
  _kill_process_tree(*d->value);
}

void EnvCtl::_kill_process_tree(long long pid) {
  const std::string id = std::to_string(pid);
  try {
    const ProcessHandle root = ProcessHandle::open(pid);
    for (const ProcessHandle& child : root.descendants()) {
      try {
        child.send_signal(SIGKILL);
      } catch (const std::system_error& e) {
        if (e.code().value() == ESRCH) continue;
        if (e.code().value() != EPERM) throw;
        complain("权限不足，无法杀死子进程: " + std::to_string(child.pid()));
      }
    }
    try {
      root.send_signal(SIGKILL);
    } catch (const std::system_error& e) {
      if (e.code().value() == ESRCH) return;
      if (e.code().value() != EPERM) throw;
      complain("权限不足，无法杀死父进程: " + id);
    }
  } catch (const std::system_error& e) {
    switch (e.code().value()) {
      case ESRCH:
        complain("进程不存在: " + id);
        return;
      case EPERM:
      case EACCES:
        complain("权限不足，无法访问进程: " + id);
        return;
      case EINVAL:
        complain("无效的PID值: " + id);
        return;
      default:
        complain(std::string("杀死进程树时出错: ") + e.what());
    }
  } catch (const std::exception& e) {
    complain(std::string("杀死进程树时出错: ") + e.what());
  }
}

}  // namespace velm
