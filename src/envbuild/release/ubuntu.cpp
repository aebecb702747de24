/*
 * Answers build parameters from members in memory instead of a parameter file. The constructor
 * sets the values that do not depend on the suite, set_suite() derives the rest, and parameter()
 * hands them as JSON to the base class getters.
 */
#include "envbuild/release/ubuntu.h"

namespace velm {

Ubuntu::Ubuntu()
    : MIRRORS("http://archive.ubuntu.com/ubuntu/"),
      COMPONENTS{"main", "universe", "multiverse", "restricted"},
      INCLUDES{"bash",
               "bash-completion",
               "curl",
               "wget",
               "file",
               "libc-bin",
               "lsb-release",
               "grub-efi-$BUILD_ARCH",  // the build puts the architecture in
               "dialog",
               "locales",
               "gettext-base",
               "language-pack-zh-hans",
               "fonts-wqy-microhei",
               "fonts-droid-fallback",
               "xinit",
               "nodm",
               "slim",
               "openbox",
               "xterm",
               "binutils",
               "feh",
               "sudo",
               "apt-file",
               "inotify-tools",
               "python3-pyelftools",
               "python3-dbus",
               "openssl",
               "ssl-cert",
               "mate-terminal"},
      EXTRA_INCLUDES{"apt-file", "dconf-gsettings-backend"},
      KEYRING("/usr/share/keyrings/ubuntu-archive-keyring.gpg") {}

// Uses MIRRORS and COMPONENTS as they are at the call, so changing them later does not update
// EXTRA_MIRRORS. For "jammy" the first entry ends in "jammy-updates main universe multiverse
// restricted".
void Ubuntu::set_suite(const std::string& suite) {
  std::string components;
  for (const auto& c : COMPONENTS) components += (components.empty() ? "" : " ") + c;
  BUILD_SUITE = suite;
  EXTRA_MIRRORS = {"deb " + MIRRORS + " " + suite + "-updates " + components,
                   "deb " + MIRRORS + " " + suite + "-backports " + components};
}

// An unknown key gives null, just as an absent key in a file does, so the base getters treat both
// alike.
Json Ubuntu::parameter(const std::string& key) const {
  if (key == "BUILD_SUITE") return BUILD_SUITE;
  if (key == "MIRRORS") return MIRRORS;
  if (key == "COMPONENTS") return COMPONENTS;
  if (key == "INCLUDES") return INCLUDES;
  if (key == "EXTRA_MIRRORS") return EXTRA_MIRRORS;
  if (key == "EXTRA_INCLUDES") return EXTRA_INCLUDES;
  if (key == "KEYRING") return KEYRING;
  return nullptr;
}

}  // namespace velm
