// BaseRelease: selects the release of an environment name and answers its build parameters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/utils/path_manager.h"

namespace velm {

class BaseRelease : public PathManager, public VelmErrors {
 public:
  // Selects the release of `release_key` (whole text, case-sensitive) into `release`. Throws
  // VelmError(UNSUPPORTED_RELEASE) for a key outside the table and
  // VelmError(RELEASE_CONFIG_NOT_EXIST) when the release's parameter file is missing (a dangling
  // link counts as missing; what the file holds is not looked at here).
  explicit BaseRelease(const std::string& release_key);
  virtual ~BaseRelease();
  BaseRelease(const BaseRelease&) = delete;
  BaseRelease& operator=(const BaseRelease&) = delete;

  // The selected release object; a release object itself selects none.
  std::unique_ptr<BaseRelease> release;

  // The build parameters, read on a release object. Every read takes the parameter file afresh;
  // a missing or malformed file reads as null. A value of another JSON type than the one below
  // throws JsonTypeError; so do the joined ones for null.
  std::optional<std::string> get_build_suite() const;                  // "BUILD_SUITE"
  std::optional<std::string> get_build_mirrors() const;                // "MIRRORS"
  std::string get_build_components() const;                            // "COMPONENTS" joined ","
  std::optional<std::vector<std::string>> get_build_includes() const;  // "INCLUDES", a new list
  std::optional<std::vector<std::string>> get_extra_mirrors() const;   // "EXTRA_MIRRORS"
  std::string get_extra_includes() const;  // "EXTRA_INCLUDES" joined " "
  // "KEYRING": the keyring file that checks the bootstrapped packages; null when not given.
  std::optional<std::string> get_build_keyring() const;

  // The parameter file of a file-backed release ("" for one answered from built-in data).
  const std::string& parameter_file() const { return config_file_path; }

 protected:
  // For the release classes: a release object, which selects nothing.
  BaseRelease() = default;

  // One parameter as stored: null when absent, or when the file is missing or malformed.
  virtual Json parameter(const std::string& key) const;
  // The constructor's test: are the release's parameters there?
  virtual bool parameters_exist() const;

  std::string config_file_path;
};

}  // namespace velm
