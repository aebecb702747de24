// Command lines that the system builds for the front end `velm`.
#pragma once

#include <string>
#include <vector>

namespace velm::velm_command {

inline constexpr const char* INSTALL_TYPESCRIPT = "/var/log/velm/velm-install.log";

// script -a -e -q -c TEXT /var/log/velm/velm-install.log, for a command text whose words are
// quoted already.
std::vector<std::string> under_script(const std::string& text);
// script -a -e -q -c "velm -e R -i P [--subsystem S]" /var/log/velm/velm-install.log
std::vector<std::string> install(const std::string& release, const std::string& package,
                                 const std::string& subsystem = "");
// script -a -e -q -c "DISPLAY=D velm -P P" /var/log/velm/velm-install.log; D defaults to ":0".
std::vector<std::string> remove(const std::string& package, const std::string& display = "");
// velm -b E
std::vector<std::string> build(const std::string& environment);
// velm stop P, where P is the token up to its first "_".
std::vector<std::string> stop(const std::string& token);

}  // namespace velm::velm_command
