// A package mirror on a loopback port (mirror.py beside this file): "files DIR" serves a
// directory, "status N" answers N to every request, "silent" accepts and never answers.
#pragma once

#include <sys/types.h>

#include <string>

namespace velm::test {

class Mirror {
 public:
  explicit Mirror(const std::string& mode);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;
  // The mirror's Debian archive URL, "http://127.0.0.1:PORT/debian".
  std::string url() const { return "http://127.0.0.1:" + port_ + "/debian"; }

 private:
  pid_t pid_ = 0;
  std::string port_;
};

}  // namespace velm::test
