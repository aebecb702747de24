// velm's bash completion as bash loads it: registered for velm (complete -p), and what a
// completion offers at each place of a command line, with a registry, records and release files
// of the test's own at the fixed paths.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process/shell_quote.h"
#include "support/support.h"

namespace velm::test {
namespace {

// Sources the completion script from the source tree in a new bash and compares what it offers
// with expected sets. The fixture first writes a registry, install records, base files and a
// directory of package files; offered then sets COMP_WORDS and COMP_CWORD as bash would, calls
// _velm directly and reads COMPREPLY. Because of that direct call, the binding to the command name
// is checked by a test of its own.
const fs::path kScript = source_dir() / "tools/velm/completion/velm";

class VelmCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox (the registry's fixed paths)";
    fs::remove_all("/opt/velm-applications/config");
    fs::remove_all("/etc/velm/base");
    // The records as velm writes them: four-space indents, one member per line.
    write_file("/opt/velm-applications/config/release.json",
               "{\n    \"shadow\": \"/\",\n    \"e7u1\": \"/var/velm-e7u1\"\n}");
    // The two records differ in shape: one has nested members, the other is empty and on one line.
    // Both names must be offered, and the inner keys base_env and version must not.
    write_file("/opt/velm-applications/config/install.json",
               "{\n    \"viewnior\": {\n        \"base_env\": \"shadow\",\n"
               "        \"version\": \"1.6-1+b3\"\n    },\n    \"gimp\": {}\n}");
    // e7 has a base file but no entry in release.json, which tells the sources apart: -b offers
    // it, -e does not.
    for (const char* env : {"e7", "e7u1", "shadow"}) {
      write_file(fs::path("/etc/velm/base") / env, "");
    }
    fs::create_directories(dir / "debs");
    // notes.txt and root.tar.gz show the filtering, since -i must offer just the .deb files.
    for (const char* f : {"debs/a.deb", "debs/b.deb", "debs/notes.txt", "root.tar.gz"}) {
      write_file(dir / f, "");
    }
  }
  void TearDown() override {
    fs::remove_all("/opt/velm-applications/config");
    fs::remove_all("/etc/velm/base");
  }

  // What the completion offers for `line` (words; the last is the one being completed).
  std::set<std::string> offered(const std::vector<std::string>& words) {
    std::string array;
    // Quoting lets an empty last word stand as an array element; unquoted it would vanish and
    // COMP_CWORD would point past the end.
    for (const auto& w : words) array += " " + process::shell_quote(w);
    // The cd makes relative words such as debs/ resolve to the test's files. COMP_CWORD is the
    // index of the last word, 2 for {"velm", "run", ""}, so words must not be empty. A failing cd
    // or source breaks the && chain and shows in the status, while the status of _velm itself is
    // dropped by the semicolon.
    const std::string script = "cd " + process::shell_quote(dir.path().string()) + " && source " +
                               process::shell_quote(kScript.string()) + " && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                               " && { _velm; printf '%s\\n' \"${COMPREPLY[@]}\"; }";
    auto [status, out] = sh("bash -c " + process::shell_quote(script));
    EXPECT_EQ(status, 0) << out;
    std::set<std::string> set;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // With an empty COMPREPLY, printf still writes one blank line, which must not count as an
      // offer.
      if (!line.empty()) set.insert(line);
    }
    return set;
  }

  TempDir dir{"velm-completion"};
};

TEST_F(VelmCompletion, IsRegisteredForVelm) {
  auto [status, out] =
      sh("bash -c " + process::shell_quote("source " + kScript.string() + " && complete -p velm"));
  EXPECT_EQ(status, 0) << out;
  // complete -p prints the registration as a command, so the whole line also pins that no further
  // options were given.
  EXPECT_EQ(out, "complete -F _velm velm\n");
}

TEST_F(VelmCompletion, OffersWhatFitsEachPlace) {
  using Set = std::set<std::string>;
  struct Row {
    std::vector<std::string> words;
    Set want;
  };
  // Some rows differ by a single word to show what the place depends on. After one package, -i
  // still offers packages; after --redirect_io, run still offers names. cp offers the environment
  // with its colon, ready for a path, and an empty set means nothing may be offered.
  const Row rows[] = {
      {{"velm", ""},
       {"run", "import", "list", "search", "trial", "ps", "stop", "cp", "restore", "clear",
        "migrate"}},
      {{"velm", "l"}, {"list"}},
      {{"velm", "--v"}, {"--version", "--verbose"}},
      {{"velm", "-e", ""}, {"shadow", "e7u1"}},
      {{"velm", "-b", ""}, {"e7", "e7u1", "shadow"}},
      {{"velm", "-e", "shadow", "-i", "debs/"}, {"debs/a.deb", "debs/b.deb"}},
      {{"velm", "-e", "shadow", "-i", "debs/a.deb", "debs/"}, {"debs/a.deb", "debs/b.deb"}},
      {{"velm", "-P", ""}, {"viewnior", "gimp"}},
      {{"velm", "-P", "gimp", "v"}, {"viewnior"}},
      {{"velm", "--subsystem", ""}, {"dkms"}},
      {{"velm", "run", ""}, {"shadow", "e7u1", "viewnior", "gimp"}},
      {{"velm", "run", "--redirect_io", "v"}, {"viewnior"}},
      {{"velm", "run", "-"}, {"--help", "--redirect_io"}},
      {{"velm", "stop", ""}, {"viewnior", "gimp"}},
      {{"velm", "list", ""}, {"envs", "files", "size"}},
      {{"velm", "list", "files", ""}, {"viewnior", "gimp"}},
      {{"velm", "list", "envs", ""}, {}},
      {{"velm", "trial", ""}, {"shadow", "e7u1"}},
      {{"velm", "trial", "shadow", "debs/"}, {"debs/a.deb", "debs/b.deb"}},
      {{"velm", "import", "e7u1", "r"}, {"root.tar.gz"}},
      {{"velm", "restore", "e"}, {"e7u1"}},
      {{"velm", "clear", ""}, {"shadow", "e7u1"}},
      {{"velm", "cp", "sh"}, {"shadow:"}},
      {{"velm", "search", ""}, {}},
  };
  for (const auto& row : rows) {
    std::string shown;
    // The brackets keep an empty word visible in a failure, as in [velm][-e][].
    for (const auto& w : row.words) shown += "[" + w + "]";
    EXPECT_EQ(offered(row.words), row.want) << shown;
  }
}

TEST_F(VelmCompletion, WithoutRecordsOffersNoNames) {
  // The base files stay, so this covers the missing registry and records; offered also requires
  // that bash still exits with 0.
  fs::remove_all("/opt/velm-applications/config");
  EXPECT_EQ(offered({"velm", "-e", ""}), std::set<std::string>{});
  EXPECT_EQ(offered({"velm", "-P", ""}), std::set<std::string>{});
}

}  // namespace
}  // namespace velm::test
