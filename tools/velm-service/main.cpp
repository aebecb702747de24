// velm-service: the launcher of the system-bus services. "velm-service job" serves the job
// service org.orvet.velm until the bus is lost.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "bus/velmdbus/velm_dbus.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "job") {
    std::fputs("usage: velm-service job\n", stderr);
    return 2;
  }
  try {
    // One service per process, never destroyed: its detached job threads may still run when
    // the process ends, so nothing is torn down under them.
    auto* service = new velm::VelmDbus();
    service->run();
    std::fputs("velm-service: the bus connection is lost\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velm-service: %s\n", e.what());
  }
  std::fflush(stderr);
  ::_exit(1);
}
