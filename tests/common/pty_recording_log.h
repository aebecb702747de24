// A logger for the runner tests: keeps every record with its level, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace velm::test {

class RecordingLog : public Logger {
 public:
  void info(std::string_view message) override { add("INFO", message); }
  void error(std::string_view msg) override { add("ERROR", msg); }
  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<std::pair<std::string, std::string>> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Takes no lock itself: records() does, and mu_ is not recursive, so holding it here would lock
  // it twice.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.second);
    return out;
  }

 private:
  void add(const char* level, std::string_view text) {
    std::lock_guard lock(mu_);
    // The text is copied because the caller's view may end with the call.
    records_.emplace_back(level, std::string(text));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> records_;
};

}  // namespace velm::test
