// The backend's settings (vodo.conf) and the SANE backends that the host serves itself.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

struct VodoConf {
  QString logLevel;
  QString appSearchPath;
  int startAppTimeout = 0;
  int scanResponseTimeout = 0;
  bool filterRepeatDevice = false;
  bool filterLocalDevice = false;
  QStringList openSourceBackends;
};

namespace vodo {
inline constexpr const char* kConfPath = "/etc/sane.d/vodo/vodo.conf";
// Reads one settings file with the defaults for whatever it lacks.
VodoConf readVodoConf(const QString& path);
// Names listed by dll.conf and dll.d/*.conf of configDir whose library is in libDir.
QStringList localBackendNames(const QString& configDir, const QString& libDir);
// Whether libDir holds a readable libsane-<name>.so* file (letter case ignored), for many names:
// the directory's names are read once, at the first; only a name that matches is looked at.
class BackendLibraries {
 public:
  explicit BackendLibraries(QString libDir) : dir_(std::move(libDir)) {}
  bool has(const QString& name);

 private:
  QString dir_;
  std::optional<QStringList> names_;  // the directory's names
};
}  // namespace vodo

void getConfig();
QStringList getSaneBackendNames();
void getBackendSoPath();
bool checkBackendExists(const QString& name);
// The names whose backend is installed (checkBackendExists of each), in their order.
QStringList installedBackends(const QStringList& names);
