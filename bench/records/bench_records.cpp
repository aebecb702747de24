// The velm side of the records benchmark, and the raw writer beside it; one operation per run:
//   update FILE            one record of install.json replaced through ConfigManager
//   raw-write FILE BYTES   the bytes of BYTES written beside FILE, fsync'ed and renamed over it
//   version DIR NAME       the Version of NAME in DIR/status
//   owners ROOT INFO LIST  the owners of the paths in LIST (one a line) among ROOT/INFO/*.list
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fs/fd.h"
#include "common/json/json.h"
#include "common/utils/config_manager.h"
#include "install/install/dpkg_database.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench-records update FILE | raw-write FILE BYTES | version DIR NAME | "
               "owners ROOT INFO LIST\n");
  return 2;
}

int raw_write(const std::string& file, const std::string& bytes_file) {
  const std::string bytes = velm::files::read_file(bytes_file).value();
  const std::string tmp = file + ".tmp";
  velm::files::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return 1;
  velm::files::write_all(fd.get(), bytes, tmp);
  if (::fsync(fd.get()) != 0) return 1;
  return ::rename(tmp.c_str(), file.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string what = argv[1];
  if (what == "update" && argc == 3) {
    velm::Json record = velm::Json::object();
    record["version"] = "2.0-1";
    record["file"] = velm::Json::array({"/usr/share/applications/pkg-0500.desktop"});
    velm::ConfigManager::set_config_json(argv[2], "pkg-0500", record);
    return 0;
  }
  if (what == "raw-write" && argc == 4) return raw_write(argv[2], argv[3]);
  if (what == "version" && argc == 4) {
    const auto status = velm::dpkg_db::read_in_root(argv[2], "status");
    if (!status.text) return 1;
    const auto version = velm::dpkg_db::status_version(*status.text, argv[3]);
    std::printf("%s", version.value_or("").c_str());
    return version ? 0 : 1;
  }
  if (what == "owners" && argc == 5) {
    std::vector<std::string> paths;
    const std::string list = velm::files::read_file(argv[4]).value();
    for (std::size_t i = 0, j; i < list.size(); i = j + 1) {
      j = list.find('\n', i);
      if (j == std::string::npos) j = list.size();
      if (j > i) paths.push_back(list.substr(i, j - i));
    }
    const auto owners = velm::dpkg_db::list_owners(argv[2], argv[3], paths);
    for (const auto& o : owners.owner) std::printf("%s\n", o.value_or("-").c_str());
    return owners.error ? 1 : 0;
  }
  return usage();
}
