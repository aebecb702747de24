#include "bus/velmagent/velm_agent.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/dbus/authorize.h"
#include "common/errors/errors.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/json/json.h"
#include "common/process/debian_name.h"
#include "common/process/shell_split.h"
#include "common/records/install_record.h"
#include "common/utils/path_manager.h"
#include "run/apprun/app_run.h"

namespace velm {

Json running_instances = Json::array();

namespace {

using dbus::Value;

std::string uid_text(std::uint32_t uid) { return std::to_string(uid); }

// A user name that names a directory of its own right below /home.
bool usable_user_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A user's home and the ids its files are made with.
struct HomeOwner {
  uid_t uid;
  gid_t gid;
  std::string home;
};

std::optional<HomeOwner> owner_of(const passwd* pw) {
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return std::nullopt;
  return HomeOwner{pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

std::optional<HomeOwner> home_owner(std::uint32_t uid) {
  passwd entry{}, *pw = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &pw) != 0) return std::nullopt;
  return owner_of(pw);
}

std::optional<HomeOwner> home_owner(const std::string& name) {
  passwd entry{}, *pw = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &pw) != 0) return std::nullopt;
  return owner_of(pw);
}

// This thread's file accesses as the owner while it lives (the file-system ids are per thread):
// what is made is theirs, and what they may not write stays unwritten.
class AsOwner {
 public:
  explicit AsOwner(const HomeOwner& owner) {
    ::setfsgid(owner.gid);
    ::setfsuid(owner.uid);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != owner.uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != owner.gid) {
      restore();
      throw std::system_error(EPERM, std::generic_category(),
                              "cannot act as uid " + std::to_string(owner.uid));
    }
  }
  ~AsOwner() { restore(); }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

 private:
  static void restore() {
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
  }
};

// An environment of release.json, or a package with a record in install.json. A damaged record
// file is not taken for one without the name: its ConfigFileError goes on.
bool known_environment_or_package(const std::string& name) {
  if (name.empty() || name.starts_with("-")) return false;
  try {
    if (HostMessage::get_release_path(name)) return true;
  } catch (const ConfigFileError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  return VelmAgent::is_installed_package(name);
}

}  // namespace

bool VelmAgent::is_installed_package(const std::string& name) {
  if (!process::is_debian_package_name(name)) return false;
  try {
    return records::find(name).is_object();
  } catch (const ConfigFileError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

VelmAgent::VelmAgent() : log(SERVICE_LOG) {
  register_object(BUS_NAME, OBJECT_PATH, interface());
  // A path of its own, not below the agent's object: that object's introspection stays as is.
  bus().export_object(apprun::APPLICATION_PATH, {application_interface()});
  // Only once nothing can fail any more: a refused name must unwind the members that the writer
  // waits on without it (a condition variable destroyed under a waiter never returns). Calls are
  // served from `run` on, so the writer still exists before any start can ask for it; it lives
  // as long as the process.
  std::thread(&VelmAgent::refresher, this).detach();
}

bool VelmAgent::is_run_form(const std::vector<std::string>& words) {
  std::size_t i = 0;
  if (words.size() < 4) return false;
  if (words[i] != "velm" && words[i] != "/usr/bin/velm") return false;
  if (words[++i] != "run") return false;
  if (words[++i] == "--redirect_io") ++i;
  if (words.size() < i + 2) return false;
  return known_environment_or_package(words[i]) && !words[i + 1].empty();
}

bool VelmAgent::is_filter_form(const std::vector<std::string>& words) {
  if (words.size() < 5 || words[0] != "/usr/bin/velm" || words[1] != "run" ||
      words[2] != "--redirect_io") {
    return false;
  }
  const std::string& program = words[4];
  return is_installed_package(words[3]) && program.starts_with("/") && program.size() > 6 &&
         program.ends_with(".velm");
}

void VelmAgent::serve(dbus::MethodCall& call, dbus::Rule rule, std::function<bool()> form,
                      std::function<std::vector<Value>(std::uint32_t)> body) {
  auto reply = call.later();
  auto refuse = [this, reply](const dbus::Verdict& verdict) {
    log.error("拒绝调用 " + reply->member() + "：调用者 uid " +
              (verdict.uid_known ? uid_text(verdict.uid) : std::string("未知")) + " 未获授权");
    reply->fail(dbus::ERROR_ACCESS_DENIED, "not authorized to call " + reply->member());
  };
  auto damaged = [this, reply](const ConfigFileError& e) {
    const std::string text = std::string(VelmErrors::CONFIG_FILE_ERROR.message) + ": " + e.what();
    log.error(text);
    reply->fail(dbus::ERROR_FAILED, text);
  };
  dbus::check_caller(call.connection(), call.sender(), std::move(rule),
                     [refuse, damaged, reply, form = std::move(form),
                      body = std::move(body)](const dbus::Verdict& verdict) {
                       try {
                         if (!verdict.allowed) return refuse(verdict);
                         // The form test reads the records and the body starts runs: never on the
                         // bus thread.
                         std::thread([refuse, damaged, reply, form, body, verdict] {
                           try {
                             bool allowed = true;
                             if (verdict.asked && form) {
                               try {
                                 allowed = form();
                               } catch (const ConfigFileError& e) {
                                 // A damaged record refuses the call by its name, not as a
                                 // caller without the right.
                                 return damaged(e);
                               } catch (...) {
                                 allowed = false;
                               }
                             }
                             if (!allowed) return refuse(verdict);
                             reply->answer([&] { return body(verdict.uid); });
                           } catch (...) {
                             // The reply could not be sent: the connection is gone.
                           }
                         }).detach();
                       } catch (...) {
                         // The reply could not be sent: the connection is gone.
                       }
                     });
}

dbus::Interface VelmAgent::interface() {
  using dbus::Method;
  using dbus::MethodCall;
  using dbus::Signal;
  using Args = std::vector<Value>;
  using dbus::Decision;
  using dbus::root_or;
  const auto root_only = [](std::uint32_t uid) {
    return Decision{uid == 0 ? Decision::admit : Decision::refuse, {}};
  };
  const auto words_of = [](const std::string& cmd) {
    try {
      return process::shell_split(cmd);
    } catch (const std::exception&) {
      return std::vector<std::string>{};
    }
  };
  return dbus::Interface{
      INTERFACE,
      {Method{"run",
              {{"cmd", "s"}, {"package_name", "s"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                serve(
                    call, root_or(RUN_ACTION),
                    [=] { return is_run_form(words_of(a[0].as_string())); },
                    [=, this](std::uint32_t uid) {
                      run(a[0].as_string(), a[1].as_string(), uid);
                      return Args{};
                    });
                return Args{};
              }},
       Method{"run_command_line",
              {{"cmd", "s"}, {"package_name", "s"}, {"token", "s"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                const std::string caller = call.sender();
                serve(
                    call, root_or(RUN_ACTION),
                    [=] { return is_run_form(words_of(a[0].as_string())); },
                    [=, this](std::uint32_t uid) {
                      run_command_line(a[0].as_string(), a[1].as_string(), a[2].as_string(), uid,
                                       caller);
                      return Args{};
                    });
                return Args{};
              }},
       Method{"run_cups_filter",
              {{"cmd", "s"},
               {"package_name", "s"},
               {"stdin_fd", "h"},
               {"stdout_fd", "h"},
               {"stderr_fd", "h"},
               {"back_fd", "h"},
               {"side_fd", "h"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                serve(
                    call, root_or(CUPS_FILTER_ACTION),
                    [=] { return is_filter_form(words_of(a[0].as_string())); },
                    [=, this](std::uint32_t uid) {
                      // The descriptors leave the message here, each owned once: by the run.
                      int fds[5];
                      for (int i = 0; i < 5; ++i) fds[i] = a[2 + i].fd()->release();
                      std::optional<std::vector<std::string>> argv;
                      if (uid != 0) argv = words_of(a[0].as_string());
                      run_cups_filter(a[0].as_string(), a[1].as_string(), fds[0], fds[1], fds[2],
                                      fds[3], fds[4], std::move(argv));
                      return Args{};
                    });
                return Args{};
              }},
       Signal{"velmStandardLogUpdate", {{"token", "s"}, {"line", "s"}}},
       Signal{"velmErrorLogUpdate", {{"token", "s"}, {"line", "s"}}},
       Signal{"velmLogFinished", {{"token", "s"}, {"stdout", "s"}, {"stderr", "s"}}},
       Method{"mount_bind",
              {{"base", "s"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                serve(call, root_only, {}, [=](std::uint32_t) {
                  Overlay::mount_bind(a[0].as_string());
                  return Args{};
                });
                return Args{};
              }},
       Method{"mount_overlay",
              {{"base_dirs", "as"}, {"package_path", "s"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                serve(call, root_only, {}, [=](std::uint32_t) {
                  Overlay::mount_overlay(a[0].as_string_list(), a[1].as_string());
                  return Args{};
                });
                return Args{};
              }},
       Method{"packager_version_replace",
              {{"package", "s"}, {"version", "s"}},
              {},
              [=, this](MethodCall& call) {
                const Args a = call.args();
                serve(call, root_only, {}, [=, this](std::uint32_t) {
                  packager_version_replace(a[0].as_string(), a[1].as_string());
                  return Args{};
                });
                return Args{};
              }},
       Method{"killApplication", {{"token", "s"}}, {{"status", "i"}}, [=, this](MethodCall& call) {
                const Args a = call.args();
                const std::string token = a[0].as_string();
                serve(
                    call,
                    [this, token](std::uint32_t uid) {
                      if (uid == 0) return Decision{Decision::admit, {}};
                      std::lock_guard hold(tokens_mu_);
                      const auto it = token_starters_.find(token);
                      if (it != token_starters_.end() && it->second == uid) {
                        return Decision{Decision::admit, {}};
                      }
                      return Decision{Decision::ask, KILL_ACTION};
                    },
                    {},
                    [this, token](std::uint32_t) {
                      return Args{Value(std::int32_t{killApplication(token)})};
                    });
                return Args{};
              }}}};
}

void VelmAgent::velmStandardLogUpdate(const std::string& token, const std::string& line,
                                      const std::string& destination) {
  if (destination.empty()) return;
  emit("velmStandardLogUpdate", {dbus::bus_text(token), dbus::bus_text(line)}, destination);
}

void VelmAgent::velmErrorLogUpdate(const std::string& token, const std::string& line,
                                   const std::string& destination) {
  if (destination.empty()) return;
  emit("velmErrorLogUpdate", {dbus::bus_text(token), dbus::bus_text(line)}, destination);
}

void VelmAgent::velmLogFinished(const std::string& token, const std::string& stdout_text,
                                const std::string& stderr_text, const std::string& destination) {
  if (destination.empty()) return;
  emit("velmLogFinished",
       {dbus::bus_text(token), dbus::bus_text(stdout_text), dbus::bus_text(stderr_text)},
       destination);
}

std::shared_ptr<Logger> VelmAgent::container_logger(const std::string& package_name,
                                                    std::uint32_t caller_uid) {
  // The agent's own log, handed out without being owned.
  const std::shared_ptr<Logger> own(std::shared_ptr<void>(), &log);
  if (package_name.find('/') != std::string::npos || package_name.find('\0') != std::string::npos) {
    log.error("包名含有 \"/\"，不用作日志文件名: " + package_name);
    return own;
  }
  // Whose home: a caller other than root its own; root's runs the active login user's.
  std::optional<HomeOwner> owner;
  if (caller_uid != 0) {
    owner = home_owner(caller_uid);
    if (!owner) {
      log.error("调用者 uid " + uid_text(caller_uid) + " 没有用户记录，不写日志文件");
      return own;
    }
  } else {
    const auto user = HostMessage::get_user_by_login1(LOGIN1_TIMEOUT_MS);
    if (!user || user->second.empty()) {
      log.error("获取当前用户失败");
      return own;
    }
    const std::string& name = user->second;
    if (!usable_user_name(name)) {
      log.error("用户名不能用作主目录: " + name);
      return own;
    }
    owner = home_owner(name);
    if (!owner) {
      log.error("当前用户 " + name + " 没有用户记录，不写日志文件");
      return own;
    }
    owner->home = std::string(HOME_ROOT) + "/" + name;
  }
  const std::string path = owner->home + "/.velm/log/" + package_name + ".log";

  // Everything is made as the home's owner, so that it is theirs and reaches only what they may
  // write; the home itself is never made. Below it nothing is followed: a link swapped in on
  // the way makes the walk fail, never lead astray.
  try {
    const AsOwner as(*owner);
    files::Fd home(::open(owner->home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home) files::throw_errno("cannot open " + owner->home);
    // The runs' output is the user's alone: the directory 0700 and its files 0600, also where
    // an earlier version left them open to everyone.
    files::Fd dir = files::make_dirs_in_root(home.get(), ".velm/log", 0700, files::Links::kRefuse,
                                             owner->home + "/.velm/log");
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
      files::throw_errno("cannot inspect " + owner->home + "/.velm/log");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
      files::throw_errno("cannot make " + owner->home + "/.velm/log private");
    }
    const std::string file = package_name + ".log";
    files::Fd fd(::openat(dir.get(), file.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0600));
    if (!fd) files::throw_errno("cannot open " + path);
    if (::fstat(fd.get(), &st) != 0) files::throw_errno("cannot inspect " + path);
    if (!S_ISREG(st.st_mode)) {
      log.error("日志文件不是普通文件，不予使用: " + path);
      return own;
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
      files::throw_errno("cannot make " + path + " private");
    }
    ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
    auto logger = std::make_shared<FixedLog>(path, fd.release());
    std::lock_guard hold(log_cache_mu_);
    _log_cache[package_name] = logger;
    return logger;
  } catch (const std::system_error& e) {
    if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
      log.error("日志路径含有符号链接，不予使用: " + path);
    } else {
      log.error("日志文件不可用: " + path + ": " + e.what());
    }
    return own;
  }
}

}  // namespace velm
