// What the package benchmarks' drivers share: a log that keeps only errors, and a Package built
// as the installer hands it over.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/package/package.h"

namespace velm::bench {

class QuietLog : public Logger {
 public:
  void info(std::string_view) override {}
  void error(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
};

// The installer's hand-over: a package whose fields come from DEB, already extracted.
class Extracted : public Package {
 public:
  Extracted(const char* deb, Logger& job_log) {
    package = deb;
    log = &job_log;
  }
};

}  // namespace velm::bench
