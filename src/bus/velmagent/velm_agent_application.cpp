// The second object of the run agent: a caller who is not root runs an installed application as
// themselves, on their own descriptors, and gets its status; their signals reach it.
#include <signal.h>

#include <optional>
#include <thread>

#include "bus/velmagent/velm_agent.h"
#include "common/errors/errors.h"
#include "run/apprun/app_run.h"

namespace velm {
namespace {

// A run logs as root's own velm run does, warnings and errors: printing each step's part of the
// configuration would cost more than the start itself.
class RunLog final : public Logger {
 public:
  // Holds a reference and not a copy, so the wrapped logger must outlive this object. The one use
  // below wraps the agent's own `log` for the length of a single run.
  explicit RunLog(Logger& log) : log_(log) {}
  void info(std::string_view) override {}
  void warning(std::string_view message) override { log_.warning(message); }
  void error(std::string_view message) override { log_.error(message); }
  // Agrees with the empty info() above: code that asks first can skip building text that would be
  // dropped anyway.
  bool info_enabled() const override { return false; }

 private:
  Logger& log_;
};

}  // namespace

// Only the `cups_filter` entry is worked out; the other two repeat the request. With redirect_io
// set, an installed package and the program "/usr/lib/cups/filter/x" it is "true"; the same
// request without redirect_io gives "false". The package lookup stands last in the condition, so
// the records are read only once the flag and the path already fit.
std::vector<std::pair<std::string, std::string>> VelmAgent::run_details(
    const std::string& word, const std::vector<std::string>& program, bool redirect_io) {
  // An empty program list is accepted: `first` is then empty, fails the "/" test and leaves
  // `cups_filter` at "false".
  const std::string first = program.empty() ? std::string() : program[0];
  // The wrappers a driver install exports for CUPS: descriptors 3 to 6 passed, an installed
  // package, and its filter, backend or driver by an absolute path.
  const bool cups = redirect_io && first.starts_with("/") &&
                    (first.ends_with(".velm") || first.starts_with("/usr/lib/cups/")) &&
                    is_installed_package(word);
  return {{"package", word}, {"program", first}, {"cups_filter", cups ? "true" : "false"}};
}

dbus::Interface VelmAgent::application_interface() {
  using dbus::Decision;
  using dbus::Method;
  using dbus::MethodCall;
  using Args = std::vector<dbus::Value>;
  return dbus::Interface{
      apprun::APPLICATION_INTERFACE,
      {Method{"runApplication",
              {{"name", "s"},
               {"program", "as"},
               {"redirect_io", "b"},
               {"environment", "a{ss}"},
               {"fds", "ah"},
               {"numbers", "ai"}},
              {{"status", "i"}},
              [this](MethodCall& call) {
                // What the run needs is taken from the message before serve(), because the body
                // runs later on another thread; the lambdas therefore capture copies and never
                // `call`. The empty Args returned at the end is not the answer, which goes out
                // through serve()'s delayed reply.
                const Args a = call.args();
                const std::string caller = call.sender();
                const std::string word = a[0].as_string();
                const std::vector<std::string> program = a[1].as_string_list();
                const bool redirect_io = a[2].as_bool();
                const auto details = run_details(word, program, redirect_io);
                serve(
                    call,
                    [details](std::uint32_t uid) {
                      // Root is admitted without asking polkit. For other callers its verdict
                      // alone decides, since the form passed to serve() is empty.
                      if (uid == 0) return Decision{Decision::admit, {}};
                      return Decision{Decision::ask, RUN_APPLICATION_ACTION, details};
                    },
                    {},
                    [this, a, caller, word, program, redirect_io](std::uint32_t uid) {
                      apprun::UserRun run{.uid = uid,
                                          .word = word,
                                          .program = program,
                                          .redirect_io = redirect_io,
                                          .env = {},
                                          .fds = {}};
                      // Each a{ss} entry holds its key at 0 and its value at 1. This is read
                      // before the descriptors, so a throw here comes while none has been released
                      // yet.
                      for (const auto& entry : a[3].items()) {
                        run.env.emplace_back(entry.items().at(0).as_string(),
                                             entry.items().at(1).as_string());
                      }
                      const auto& fds = a[4].items();
                      const auto& numbers = a[5].items();
                      // Each descriptor leaves the message here, owned once: by the run.
                      for (std::size_t i = 0; i < fds.size(); ++i) {
                        const int fd = fds[i].fd()->release();
                        // Descriptors and numbers are paired by position. With three descriptors
                        // and the numbers {0, 1}, the third is passed on with -1; surplus numbers
                        // are ignored.
                        run.fds.emplace_back(i < numbers.size() ? numbers[i].as_int32() : -1, fd);
                      }
                      log.info("运行应用: " + word + " (uid " + std::to_string(uid) + ")");
                      RunLog run_log(log);
                      // Stays empty until the start is reported. A run that fails earlier hands
                      // forget_run an empty name, which removes nothing.
                      std::optional<apprun::InstanceStart> started;
                      int status;
                      try {
                        status =
                            apprun::run_for_user(run_log, run, [&](const apprun::InstanceStart& i) {
                              started = i;
                              {
                                // Recorded while run_for_user is still busy, so that
                                // signalApplication, served on another thread, can find the
                                // container during the run. The lock is dropped before the list
                                // refresh is requested.
                                std::lock_guard hold(application_runs_mu_);
                                application_runs_.emplace(caller, i.container);
                              }
                              _delayed_write_containers(word, REFRESH_DELAY);
                            });
                      } catch (const VelmError& e) {
                        // Each way out of the run drops its record first, so a later signal from
                        // the same client no longer targets a container whose run is over.
                        forget_run(caller, started ? started->container : std::string());
                        // The caller reads the registry code from the name, and the line.
                        throw dbus::Error(apprun::RUN_ERROR_PREFIX + std::to_string(e.code()),
                                          std::string(e.what()) + ": " + word +
                                              (program.empty() ? std::string() : " " + program[0]));
                      } catch (...) {
                        forget_run(caller, started ? started->container : std::string());
                        throw;
                      }
                      forget_run(caller, started ? started->container : std::string());
                      return Args{dbus::Value(std::int32_t{status})};
                    });
                return Args{};
              }},
       Method{
           "signalApplication", {{"signal", "i"}}, {{"delivered", "b"}}, [this](MethodCall& call) {
             const int sig = call.args()[0].as_int32();
             const std::string caller = call.sender();
             // Anyone may ask; only the runs their own connection started get it.
             serve(
                 call,
                 [](std::uint32_t) {
                   return Decision{Decision::admit, {}};
                 },
                 {},
                 [this, sig, caller](std::uint32_t) {
                   if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP && sig != SIGQUIT) {
                     // Checked before the lookup, so SIGKILL, for instance, gets an
                     // invalid-arguments error even when the caller has no runs.
                     throw dbus::Error(dbus::ERROR_INVALID_ARGS, "not a signal to forward");
                   }
                   // The names are copied under the lock and signalled after it is released, so a
                   // slow delivery does not hold up other runs being recorded or forgotten. A run
                   // may end in between, so a copied name can already be out of the map.
                   std::vector<std::string> containers;
                   {
                     std::lock_guard hold(application_runs_mu_);
                     const auto [first, last] = application_runs_.equal_range(caller);
                     for (auto it = first; it != last; ++it) containers.push_back(it->second);
                   }
                   bool delivered = false;
                   for (const auto& name : containers) {
                     // The call stands left of `||` on purpose: the other way round, the first
                     // success would skip the remaining containers. Results of true and then false
                     // give true; a caller without runs gets false.
                     delivered = apprun::signal_instance(name, sig) || delivered;
                   }
                   return Args{dbus::Value(delivered)};
                 });
             return Args{};
           }}}};
}

// Removes one record, matched by both client and container, so other runs of the same client can
// still be signalled.
void VelmAgent::forget_run(const std::string& caller, const std::string& container) {
  if (container.empty()) return;
  std::lock_guard hold(application_runs_mu_);
  const auto [first, last] = application_runs_.equal_range(caller);
  for (auto it = first; it != last; ++it) {
    if (it->second == container) {
      // Erasing invalidates `it`, so the loop must not advance afterwards; the return right after
      // it ensures that.
      application_runs_.erase(it);
      return;
    }
  }
}

}  // namespace velm
