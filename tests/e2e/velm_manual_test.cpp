// The manual page velm(8) against what it documents: every option and form that `velm --help`
// and each form's --help list, and the EXIT STATUS table against the error registry, entry by
// entry, so that neither can change without the other.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/errors/errors.h"
#include "support/support.h"

namespace velm::test {
namespace {

std::string page() { return read_file(source_dir() / "man/velm.8.scd"); }

std::string help(const std::string& form) {
  auto [status, out] = sh(std::string(VELM_BIN) + " " + form + " --help");
  EXPECT_EQ(status, 0) << form << ": " << out;
  return out;
}

// The option names of a help text ("-b", "--build", ...) and the forms under "Subcommands:".
struct Listed {
  std::set<std::string> options;
  std::set<std::string> forms;
};

Listed listed(const std::string& text) {
  Listed out;
  std::istringstream lines(text);
  std::string line;
  bool forms = false;
  const std::regex option(R"(^  (-[^ ]+))");
  const std::regex form(R"(^  ([a-z]+) )");
  while (std::getline(lines, line)) {
    if (line.ends_with(":")) forms = line == "Subcommands:";
    std::smatch m;
    if (std::regex_search(line, m, option)) {
      std::istringstream names(m[1].str());
      std::string name;
      while (std::getline(names, name, ',')) out.options.insert(name);
    } else if (forms && std::regex_search(line, m, form)) {
      out.forms.insert(m[1]);
    }
  }
  return out;
}

TEST(VelmManual, ListsEveryOptionAndFormOfTheHelp) {
  const std::string text = page();
  const Listed top = listed(help(""));
  ASSERT_TRUE(top.options.contains("--version")) << "the help's layout changed";
  ASSERT_TRUE(top.forms.contains("run")) << "the help's layout changed";
  for (const auto& name : top.options) {
    EXPECT_NE(text.find("*" + name + "*"), std::string::npos) << name << " is not in velm(8)";
  }
  for (const auto& form : top.forms) {
    EXPECT_NE(text.find("\n*" + form + "*"), std::string::npos) << form << " is not in velm(8)";
    for (const auto& name : listed(help(form)).options) {
      EXPECT_NE(text.find("*" + name + "*"), std::string::npos)
          << form << " " << name << " is not in velm(8)";
    }
  }
}

// The table's rows: "|  CODE" then ":  TEXT" (then the meaning).
std::map<int, std::string> exit_status_table(const std::string& text) {
  std::map<int, std::string> rows;
  const std::size_t start = text.find("# EXIT STATUS");
  const std::size_t end = text.find("\n# ", start + 1);
  std::istringstream lines(text.substr(start, end - start));
  std::string line;
  int code = -1;
  while (std::getline(lines, line)) {
    if (line.starts_with("|  ")) {
      code = std::stoi(line.substr(3));
      EXPECT_FALSE(rows.contains(code)) << code << " twice";
    } else if (line.starts_with(":  ") && code >= 0) {
      rows.emplace(code, line.substr(3));
      code = -1;
    }
  }
  return rows;
}

TEST(VelmManual, ExitStatusTableIsTheRegistry) {
  const auto rows = exit_status_table(page());
  std::map<int, std::string> registry;
  for (const auto& [code, message] : VelmErrors::error_code()) registry.emplace(code, message);
  EXPECT_EQ(rows, registry);
}

}  // namespace
}  // namespace velm::test
