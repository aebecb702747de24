// A job stopped by a signal: its children end with it, and one line tells what to do next.
#include <string.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "common/errors/errors.h"
#include "common/process/children.h"

namespace velm::cli {
namespace {

void say_stopped(const std::string& left, const std::string& rerun) {
  const int sig = process::children_stopped();
  const char* abbrev = ::sigabbrev_np(sig);
  const std::string name = abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
  std::fflush(stdout);
  std::fprintf(stderr, "velm: 任务被 %s 中断, 已结束其子进程; %s; 重新运行同一命令即可修复: %s\n",
               name.c_str(), left.c_str(), rerun.c_str());
}

}  // namespace

int run_stoppable(const std::function<void()>& job, const std::string& left,
                  const std::string& rerun) {
  // Kept until the process ends: a signal after the job has finished finds nothing to stop,
  // and the process ends as the finished job does.
  static process::StopOnSignals stop;
  try {
    job();
  } catch (const VelmError& e) {
    if (process::children_stopped() == 0) throw;
    if (!e.reported()) std::fprintf(stderr, "velm: %s\n", e.what());
    say_stopped(left, rerun);
    return e.code();
  } catch (const ProcessExit& e) {
    if (process::children_stopped() == 0) throw;
    say_stopped(left, rerun);
    return e.status != 0 ? e.status : VelmErrors::UNEXPECTED_ERROR.code;
  } catch (const std::exception& e) {
    if (process::children_stopped() == 0) throw;
    std::fprintf(stderr, "velm: %s\n", e.what());
    say_stopped(left, rerun);
    return VelmErrors::UNEXPECTED_ERROR.code;
  }
  if (process::children_stopped() == 0) return 0;
  say_stopped(left, rerun);
  return VelmErrors::UNEXPECTED_ERROR.code;
}

}  // namespace velm::cli
