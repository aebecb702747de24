// velm-service: the launcher of the system-bus services. "velm-service job" serves the job
// service org.orvet.velm, "velm-service agent" the run agent com.orvet.velmAgent, until the bus
// is lost.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "bus/velmagent/velm_agent.h"
#include "bus/velmdbus/velm_dbus.h"
#include "common/process/helper_env.h"

int main(int argc, char** argv) {
  const std::string which = argc == 2 ? argv[1] : "";
  if (which != "job" && which != "agent") {
    std::fputs("usage: velm-service job|agent\n", stderr);
    return 2;
  }
  // Bus activation starts the service with an empty environment; the front end and dpkg it
  // runs need a command path.
  velm::process::ensure_path();
  try {
    // One service per process, never destroyed: its detached threads may still run when the
    // process ends, so nothing is torn down under them.
    if (which == "job") {
      (new velm::VelmDbus())->run();
    } else {
      // The agent's own `run` is a bus method; the loop is its bus object's.
      static_cast<velm::dbus::ServiceObject*>(new velm::VelmAgent())->run();
    }
    std::fputs("velm-service: the bus connection is lost\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm-service: %s\n", e.what());
  }
  std::fflush(stderr);
  ::_exit(1);
}
