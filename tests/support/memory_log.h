// MemoryLog: the tests' logger, keeping every record with its level, safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/logger.h"

namespace velm::test {

class MemoryLog : public Logger {
 public:
  void info(std::string_view message) override { add("INFO", message); }
  void error(std::string_view msg) override { add("ERROR", msg); }
  void warning(std::string_view msg) override { add("WARNING", msg); }

  // (level, message) in the order logged; level is "INFO", "WARNING" or "ERROR".
  std::vector<std::pair<std::string, std::string>> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> messages() const { return of_level(nullptr); }
  std::vector<std::string> errors() const { return of_level("ERROR"); }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  void add(const char* level, std::string_view text) {
    std::lock_guard lock(mu_);
    records_.emplace_back(level, std::string(text));
  }
  std::vector<std::string> of_level(const char* level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : records()) {
      if (!level || l == level) out.push_back(m);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> records_;
};

}  // namespace velm::test
