// The host's dpkg database as dpkg-query -W answers from it, read in process where it can be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm::deb {

// The values of `field` in every stanza of the package `name` in the status file text `status`,
// run together as dpkg-query -W -f='${field}' prints them (a stanza without the field gives "";
// only the first line of a multi-line value);
// absent when no stanza names the package.
std::optional<std::string> status_field(std::string_view status, std::string_view name,
                                        std::string_view field);

struct FieldAnswer {
  int status;          // dpkg-query's: 0 when the package is known, else non-zero
  std::string output;  // the field's values
};

// dpkg-query -W -f='${<field>}' <name> on the host's own database. A plain package name of the
// default database with no pending updates, all of whose stanzas are installed, is answered from
// /var/lib/dpkg/status without starting dpkg-query; everything else is dpkg-query's to answer.
// Answers for Status found that way are kept in /var/lib/velm/dpkg-status.cache while the status
// file stays the same file (root's runs write it).
// Throws std::system_error when dpkg-query cannot be started.
FieldAnswer query_field(const std::string& name, const std::string& field);

}  // namespace velm::deb
