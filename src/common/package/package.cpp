// Construction, control fields, the extraction and the two listings of a package.
#include "common/package/package.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/deb/control.h"
#include "common/fs/walk.h"
#include "common/package/detection.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/text/ascii.h"
#include "common/text/join.h"

namespace velm {
namespace {

// One word of a file name: no "/", no blank, no control character.
bool plain_word(std::string_view value) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
  // for a control character. An empty value is accepted.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '/' || b <= 0x20 || b == 0x7f;
  });
}

// The control data of the file at `deb`, when it can be read and its name, version and
// architecture can stand in a path and a container name.
std::optional<deb::Control> read_control(const std::string& deb) {
  try {
    deb::Control control = deb::Control::read(deb);
    // A missing Version or Architecture counts as "" and passes, so such a package still has
    // readable fields.
    if (!process::is_debian_package_name(control.field("Package").value_or("")) ||
        !plain_word(control.field("Version").value_or("")) ||
        !plain_word(control.field("Architecture").value_or(""))) {
      return std::nullopt;
    }
    return control;
  } catch (const deb::Error&) {
    // Only errors of the archive reader become "no control data"; other exceptions reach the
    // caller.
    return std::nullopt;
  }
}

// "", ".", ".." and names holding "/" name no directory of their own below /tmp.
bool forms_path(const std::string& name) {
  // An unreadable package has the name "", which would make the extraction directory /tmp/ itself,
  // and unpack() clears that directory first.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// unpack() writes here and file_list() reads here, so both have to build the path through this
// function.
std::string extraction_dir(const std::string& name) { return "/tmp/" + name; }

}  // namespace

// Keeps a pointer to the logger, which must therefore outlive the object.
Package::Package(std::string package_file, Logger& process_log, bool chroot_mode)
    : package(std::move(package_file)), log(&process_log), chroot(chroot_mode) {
  // Has to come before the driver tests: they can ask for file_list(), which walks the extracted
  // tree once and keeps the result, so an earlier call would fix an empty list for good.
  unpack();
  // The order decides for a package that passes both tests: it goes to the driver container.
  if (is_driver()) {
    container_name = DriverPackage::CONTAINER_NAME;
  } else if (is_dkms_driver()) {
    container_name = DkmsPackage::CONTAINER_NAME;
  } else {
    container_name = package_name() + "_" + package_version();
  }
}

std::string Package::run_dpkg_shell(const std::string& message) const {
  std::string_view label = message;
  if (label.ends_with(':')) label.remove_suffix(1);
  const std::optional<deb::Control> control = read_control(package);
  if (!control) return "";
  const std::optional<std::string> value = control->field(label);
  // A field that is present but empty gives one blank, a missing one gives "". The accessors below
  // trim, so for them the two look alike.
  return value ? " " + *value : "";
}

std::string Package::package_name() const {
  return std::string(text::trim(run_dpkg_shell("Package:")));
}
std::string Package::package_install_size() const {
  return std::string(text::trim(run_dpkg_shell("Installed-Size:")));
}
std::string Package::package_version() const {
  return std::string(text::trim(run_dpkg_shell("Version:")));
}
std::string Package::package_arch() const {
  return std::string(text::trim(run_dpkg_shell("Architecture:")));
}

bool Package::is_driver() {
  // The list is passed as a function so that the tree is walked only if the detection asks for it.
  // The explicit return type keeps the lambda from copying the vector.
  return detection::is_driver(package_name(),
                              [this]() -> const std::vector<std::string>& { return file_list(); });
}

bool Package::is_dkms_driver() {
  return detection::is_dkms_driver(
      package_name(), [this]() -> const std::vector<std::string>& { return file_list(); });
}

const std::vector<std::string>& Package::file_list() {
  // Tests whether a list was stored and not whether it has entries, so an empty tree is not walked
  // again.
  if (file_list_) return *file_list_;
  std::vector<std::string> entries;
  const std::string name = package_name();
  if (forms_path(name)) {
    files::walk_top_down(extraction_dir(name), "", [&](files::WalkDir& dir) {
      // For the directory usr, the entry share is listed as "./usr/share".
      const std::string prefix = "./" + dir.rel;
      for (const auto* names : {&dir.dirs, &dir.others}) {
        for (const std::string& entry : *names) entries.push_back(text::join(prefix, entry));
      }
      return true;
    });
  }
  file_list_ = std::move(entries);
  return *file_list_;
}

const std::optional<std::vector<std::string>>& file_list(Package& self) {
  // The outer optional tells whether dpkg has run, the inner one whether it succeeded.
  if (self.listing_) return *self.listing_;
  const process::RunResult listing = process::run({"dpkg", "-c", self.package});
  if (listing.status != 0) {
    self.log->error("Error running dpkg -c: " + listing.output);
    self.listing_.emplace(std::nullopt);
    return *self.listing_;
  }
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = listing.output.find('\n', from);
    // At the last piece end is npos; the huge count that results is cut by substr to what remains.
    // "a\nb\n" gives "a", "b" and "".
    lines.push_back(listing.output.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  self.listing_.emplace(std::move(lines));
  return *self.listing_;
}

const std::optional<std::vector<std::string>>& Package::get_file_list() {
  // The qualification is needed: inside the class a plain file_list would find the member of that
  // name.
  return ::velm::file_list(*this);
}

std::optional<std::string> Package::unpack() {
  const std::string name = package_name();
  if (!forms_path(name)) return std::nullopt;
  const std::string dir = extraction_dir(name);
  try {
    make_fresh_dir(dir);
  } catch (const std::exception& e) {
    log->error("解压目录" + dir + "创建失败: " + e.what());
    return std::nullopt;
  }
  // Outside the try above, so a dpkg-deb that cannot be started throws out of unpack() and the
  // constructor, whereas a failing exit status is only logged.
  const process::RunResult extraction = process::run({"dpkg-deb", "-x", package, dir});
  if (extraction.status != 0) {
    log->error("解压" + package + "到" + dir + "失败: " + extraction.output);
    return std::nullopt;
  }
  return dir;
}

void Package::set_package_path(const std::string& path) { package_path = path; }

}  // namespace velm
