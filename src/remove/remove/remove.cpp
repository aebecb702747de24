// The removal job: its construction and the per-package sequence.
#include "remove/remove/remove.h"

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "common/cgroup/crun_start.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/records/install_record.h"
#include "common/text/lines.h"
#include "common/text/printed.h"
#include "run/envctl/env_ctl.h"

namespace velm {
namespace {

// The containers crun lists under the application's instance prefix; a crun that cannot list
// them leaves the removal nothing to go on.
std::vector<std::string> instances_of(const std::string& name) {
  process::SplitRunResult listed;
  try {
    listed = process::run_split(CrunStart::command({"list", "-q"}));
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return {};  // no crun: no container of it either
    throw;
  }
  if (listed.status != 0) {
    throw std::runtime_error("crun list -q: " + text::strip(listed.error));
  }
  std::vector<std::string> names;
  for (const auto& line : text::split_newlines(listed.output)) {
    const std::string id = text::strip(line);
    if (id.starts_with("crun_" + name + "_")) names.push_back(id);
  }
  return names;
}

}  // namespace

Remove::Remove(std::vector<std::string> packages_)
    : GlobalSingleton(LOCK_FILE), packages(std::move(packages_)), job_log(LOG_FILE) {
  log = &job_log;
  // A damaged install.json or registry refuses the whole removal before anything changes.
  records::check_records(job_log);
  for (const std::string& name : packages) {
    if (!is_package_installed(name)) continue;
    remove_one(name);
  }
}

Remove::~Remove() = default;

void Remove::remove_one(const std::string& name) {
  // The name reaches a command line and container names: only a Debian name goes on.
  if (!process::is_debian_package_name(name)) {
    throw VelmError(REMOVE_ERROR, job_log, "应用包名不合法, 不卸载: " + text::printed(name));
  }
  conf = records::find(name);
  const Json env = conf_value("base_env");
  if (!env.is_string() || env.get<std::string>().empty()) {
    throw VelmError(RELEASE_NOT_EXIST, job_log,
                    "应用包 " + name + " 的安装记录没有运行环境(base_env), 不卸载");
  }
  const std::string base_env = env.get<std::string>();
  release_path = get_release_path(base_env);
  if (!release_path) {
    throw VelmError(RELEASE_NOT_EXIST, job_log,
                    "应用包 " + name + " 的运行环境 " + text::printed(base_env) +
                        " 未在 release.json 中注册, 不卸载");
  }
  // The environment's name, as the installer gives it, so the back-end applies the mounts and
  // deployment entries that environment was installed with.
  if (!job) {
    job = std::make_unique<Container>(base_env, job_log);
  } else {
    job->select_container(base_env, job_log);
  }
  _check_remove(name);
  _stop_instances(name);
  _purge_package(name);
  _remove_package(name);
  _update_config(name);
  update_service_status();
}

void Remove::_stop_instances(const std::string& name) {
  std::vector<std::string> running;
  try {
    running = instances_of(name);
    if (running.empty()) return;
    job_log.info("应用 " + name + " 正在运行, 先停止它的 " + std::to_string(running.size()) +
                 " 个实例");
    EnvCtl ctl;
    ctl.stop(name);
    ctl._cleanup_orphaned_containers(name);
    running = instances_of(name);
  } catch (const std::exception& e) {
    throw VelmError(REMOVE_ERROR, job_log,
                    "应用 " + name + " 的运行实例无法确认已停止 (" + e.what() + "), 不卸载");
  }
  if (!running.empty()) {
    throw VelmError(REMOVE_ERROR, job_log,
                    "应用 " + name + " 正在运行, 其容器 " + running.front() + " 无法停止, 不卸载");
  }
}

bool Remove::is_package_installed(const std::string& name) {
  if (!records::find(name).is_null()) return true;
  job_log.warning("应用包: " + name + "未安装");
  std::cout << "应用包: " << name << "未安装 " << std::endl;
  return false;
}

void Remove::_update_config(const std::string& name) {
  set_config_json(INSTALL_JSON, name, Json(nullptr), &job_log);
}

void Remove::update_service_status() { run_service_script(job_log); }

Json Remove::conf_value(const char* key) const {
  if (!conf.is_object() || !conf.contains(key)) return nullptr;
  return conf[key];
}

std::string Remove::conf_text(const char* key) const {
  const Json value = conf_value(key);
  if (value.is_null()) return "";
  if (!value.is_string()) {
    throw JsonTypeError(std::string("install.json: \"") + key + "\" is not text");
  }
  return value.get<std::string>();
}

}  // namespace velm
