/*
 * Publishes the bus methods and decides which jobs may start. A call passes authorisation, then
 * the argument checks, then admit(), which marks the job's kind busy and posts the work to that
 * kind's starter. The integer reply says only whether the job was admitted; progress and outcome
 * follow as signals to the caller recorded at admission. Install, remove and build each have their
 * own lock, busy flag, marker and starter, so a job of one kind does not refuse another, while
 * both install methods share one set.
 */
#include "bus/velmdbus/velm_dbus.h"

#include "common/dbus/authorize.h"
#include "common/process/debian_name.h"
#include "common/process/shell_quote.h"
#include "common/utils/guards.h"
#include "common/utils/velm_command.h"

namespace velm {
namespace {

using dbus::Value;

// Releases, environments and subsystems are single words that cannot pass for an option.
bool is_plain_word(const std::string& word) {
  // The first character must be a letter or digit, so "v20-x.1" passes while "-x" and ".x" fail.
  // The explicit ranges keep the test independent of the locale.
  auto ok = [](char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == '-');
  };
  // The loop below would accept an empty word, so it is refused here.
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!ok(word[i], i == 0)) return false;
  }
  return true;
}

[[noreturn]] void invalid(const std::string& what, const std::string& value) {
  throw dbus::Error(dbus::ERROR_INVALID_ARGS, what + ": " + dbus::bus_text(value));
}

void check_release(const std::string& release) {
  if (!is_plain_word(release)) invalid("not an environment name", release);
}

// The leading '/' also keeps the path from being read as an option; whether the file exists is not
// checked here.
void check_package_path(const std::string& package) {
  if (package.empty() || package[0] != '/') invalid("not an absolute package path", package);
}

}  // namespace

// The handlers built by interface() hold this object's address, so it must stay in place while it
// is registered.
VelmDbus::VelmDbus(std::chrono::milliseconds heartbeat)
    : log_path(velm_command::INSTALL_TYPESCRIPT), log(SERVICE_LOG), heartbeat_(heartbeat) {
  register_object(BUS_NAME, OBJECT_PATH, interface());
  progress_stages = {{"Building installation command", 20},
                     {"Installation succeeded", 80},
                     {"Dependencies resolved", 90},
                     {"Resources processed", 99}};
}

dbus::Interface VelmDbus::interface() {
  using dbus::Method;
  using dbus::MethodCall;
  using dbus::Signal;
  auto method = [this](std::string name, std::vector<dbus::Arg> in, const char* action,
                       std::function<int(const std::vector<Value>&, const std::string&)> body) {
    return Method{name,
                  std::move(in),
                  {{"result", "i"}},
                  [this, action, body = std::move(body)](MethodCall& call) {
                    // The body's integer travels back through the closure given to authorize, and
                    // the handler itself returns no values. The closure copies the arguments and
                    // the sender, so it does not depend on the call object staying alive.
                    dbus::authorize(
                        call, action, log, [body, args = call.args(), caller = call.sender()] {
                          return std::vector<Value>{Value(std::int32_t{body(args, caller)})};
                        });
                    return std::vector<Value>{};
                  }};
  };
  return dbus::Interface{
      INTERFACE,
      {Signal{"installStatusChanged",
              {{"name", "s"}, {"progress", "i"}, {"status", "i"}, {"error_info", "s"}}},
       Signal{"removeStatusChanged", {{"name", "s"}, {"status", "i"}, {"error_info", "s"}}},
       Signal{"buildStatusChanged",
              {{"base_env", "s"}, {"progress", "i"}, {"status", "i"}, {"error_info", "s"}}},
       method("install", {{"release", "s"}, {"package", "s"}}, INSTALL_ACTION,
              [this](const std::vector<Value>& a, const std::string& caller) {
                // The indexes must match the argument list declared for the method just above; a
                // change to one needs a change to the other.
                return install(a[0].as_string(), a[1].as_string(), caller);
              }),
       method("install_with_subsystem", {{"release", "s"}, {"package", "s"}, {"subsystem", "s"}},
              INSTALL_ACTION,
              [this](const std::vector<Value>& a, const std::string& caller) {
                return install_with_subsystem(a[0].as_string(), a[1].as_string(), a[2].as_string(),
                                              caller);
              }),
       method("remove", {{"package", "s"}}, REMOVE_ACTION,
              [this](const std::vector<Value>& a, const std::string& caller) {
                return remove(a[0].as_string(), caller);
              }),
       method("buildBaseEnv", {{"base_env", "s"}}, BUILD_ACTION,
              [this](const std::vector<Value>& a, const std::string& caller) {
                return buildBaseEnv(a[0].as_string(), caller);
              })}};
}

// Call this with install_lock held: it reads install_caller without locking. The values must keep
// the order and types of the signal's declaration in interface(). The remove and build signals
// follow the same pattern under their own locks.
void VelmDbus::installStatusChanged(const std::string& name, int progress, int status,
                                    const std::string& error_info) {
  if (install_caller.empty()) return;
  emit("installStatusChanged", {name, std::int32_t{progress}, std::int32_t{status}, error_info},
       install_caller);
}

void VelmDbus::removeStatusChanged(const std::string& name, int status,
                                   const std::string& error_info) {
  if (remove_caller.empty()) return;
  emit("removeStatusChanged", {name, std::int32_t{status}, error_info}, remove_caller);
}

void VelmDbus::buildStatusChanged(const std::string& base_env, int progress, int status,
                                  const std::string& error_info) {
  if (build_caller.empty()) return;
  emit("buildStatusChanged", {base_env, std::int32_t{progress}, std::int32_t{status}, error_info},
       build_caller);
}

// The test and the mark happen under one lock, so of two simultaneous calls one gets 1 and the
// other 0.
int VelmDbus::admit(bool& busy, std::mutex& lock, const char* marker, std::string& destination,
                    const std::string& caller, const std::function<void()>& start) {
  {
    std::lock_guard hold(lock);
    if (busy) return 0;
    if (GlobalSingleton::marker_held(marker)) return 0;
    busy = true;
    // Written only once admission is certain, so a refused call cannot redirect the signals of the
    // running job.
    destination = caller;
  }
  try {
    // Runs with the lock released, because the posted job takes the same lock, as _build_base_env
    // does.
    start();
  } catch (...) {
    // Without this, a failed start would leave the kind busy and each later call would get 0.
    std::lock_guard hold(lock);
    busy = false;
    throw;
  }
  return 1;
}

// Both checks come before admit(), so a bad argument throws without touching the install state.
int VelmDbus::install(const std::string& release, const std::string& package,
                      const std::string& caller) {
  check_release(release);
  check_package_path(package);
  // The outer lambda may capture by reference because admit() calls it before returning. The
  // posted one runs later and therefore owns its quoted copies.
  return admit(install_busy, install_lock, INSTALL_MARKER, install_caller, caller, [&] {
    install_starter_.post([this, r = process::shell_quote(release),
                           p = process::shell_quote(package)] { _install(r, p, std::nullopt); });
  });
}

int VelmDbus::install_with_subsystem(const std::string& release, const std::string& package,
                                     const std::string& subsystem, const std::string& caller) {
  check_release(release);
  check_package_path(package);
  // An empty subsystem skips the word check and still reaches _install as a present value, whereas
  // install passes nullopt.
  if (!subsystem.empty() && !is_plain_word(subsystem)) invalid("not a subsystem name", subsystem);
  return admit(install_busy, install_lock, INSTALL_MARKER, install_caller, caller, [&] {
    install_starter_.post([this, r = process::shell_quote(release),
                           p = process::shell_quote(package),
                           s = process::shell_quote(subsystem)] { _install(r, p, s); });
  });
}

int VelmDbus::remove(const std::string& package, const std::string& caller) {
  if (!process::is_debian_package_name(package)) invalid("not a package name", package);
  return admit(remove_busy, remove_lock, REMOVE_MARKER, remove_caller, caller, [&] {
    remove_starter_.post([this, p = process::shell_quote(package)] { _remove(p); });
  });
}

int VelmDbus::buildBaseEnv(const std::string& base_env, const std::string& caller) {
  check_release(base_env);
  return admit(build_busy, build_lock, BUILD_MARKER, build_caller, caller,
               [&] { build_starter_.post([this, base_env] { _build_base_env(base_env); }); });
}

}  // namespace velm
