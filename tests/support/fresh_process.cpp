/*
 * Keeps a table of named functions and runs one of them in a new copy of the same binary.
 * run_fresh is the parent's side and passes the name as a flag; run_requested_fresh_case is the
 * child's side and looks that name up in its own table.
 */
#include "support/fresh_process.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace velm::test {
namespace {

constexpr const char* kFlag = "--velm-fresh-case=";

std::map<std::string, FreshCase>& registry() {
  // Built on first use, so registrations from static initialisers work in whatever order the
  // translation units start.
  static std::map<std::string, FreshCase> cases;
  return cases;
}

}  // namespace

bool register_fresh_case(const char* name, FreshCase body) {
  // A duplicate name keeps the first body and yields false.
  return registry().emplace(name, body).second;
}

process::RunResult run_fresh(const std::string& name, const std::vector<std::string>& args,
                             const std::string& input) {
  if (!registry().count(name)) throw std::invalid_argument("no fresh case " + name);
  std::vector<std::string> argv{"/proc/self/exe", kFlag + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, {.input = input});
}

std::optional<int> run_requested_fresh_case(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string flag = argv[1];
  if (!flag.starts_with(kFlag)) return std::nullopt;
  const auto it = registry().find(flag.substr(std::string(kFlag).size()));
  if (it == registry().end()) {
    std::fprintf(stderr, "no fresh case %s\n", flag.c_str());
    return 2;
  }
  const int status = it->second(std::vector<std::string>(argv + 2, argv + argc));
  std::fflush(nullptr);
  return status;
}

}  // namespace velm::test
