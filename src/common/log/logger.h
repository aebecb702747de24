// What runners and copy helpers need of a logger: one record per call, from any thread.
#pragma once

#include <string_view>

namespace velm {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void info(std::string_view message) = 0;
  virtual void error(std::string_view msg) = 0;
  // A logger without levels writes a warning like any other record.
  virtual void warning(std::string_view msg) { info(msg); }
  // An INFO record for the log file (the container configurations): a console shows it only
  // when asked to. A logger without a console writes it like any other.
  virtual void detail(std::string_view msg) { info(msg); }
  // Whether an info record would be written anywhere: callers skip building costly texts.
  virtual bool info_enabled() const { return true; }
};

}  // namespace velm
