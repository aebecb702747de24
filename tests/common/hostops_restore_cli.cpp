// restore_apply at a real terminal's place: hostops-restore-cli RESULT_FILE ENV [PATH]...
// Prompts and messages go to stdout, answers come from stdin, the result entries to RESULT_FILE.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/utils/host_message.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: hostops-restore-cli RESULT_FILE ENV [PATH]...\n";
    return 2;
  }
  std::optional<std::vector<std::string>> paths;
  if (argc > 3) paths.emplace(argv + 3, argv + argc);
  try {
    std::vector<std::string> result = velm::HostMessage::restore_apply(argv[2], paths);
    std::ofstream(argv[1]) << nlohmann::json(result).dump();
    return 0;
  } catch (const velm::VelmError& e) {
    std::cerr << e.what() << "\n";
    return e.code();
  }
}
