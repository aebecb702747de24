#include "scanner-bridge/backend/vodo_conf.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTextStream>
#include <algorithm>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

const char* const kDefaultBackends =
    "net,abaton,agfafocus,apple,artec,artec_eplus48u,as6e,avision,bh,canon,canon630u,canon_dr,"
    "cardscan,coolscan,coolscan3,dell1600n_net,dmc,epjitsu,epson2,epsonds,escl,fujitsu,genesys,"
    "gt68xx,hp,hp3500,hp3900,hp4200,hp5400,hp5590,hpljm1005,hpsj5s,hs2p,ibm,kodak,kodakaio,"
    "kvs1025,kvs20xx,kvs40xx,leo,lexmark,ma1509,magicolor,matsushita,microtek,microtek2,mustek,"
    "mustek_usb,mustek_usb2,nec,niash,pie,pieusb,pint,pixma,plustek,qcam,ricoh,ricoh2,rts8891,"
    "s9036,sceptre,sharp,sm3600,sm3840,snapscan,sp15c,tamarack,teco1,teco2,teco3,u12,umax,"
    "umax1220u,v4l,xerox_mfp";

QString g_soPath;  // the SANE library directory, once found

QByteArray local(const QString& s) { return s.toLocal8Bit(); }

void readNames(const QString& path, QSet<QString>* names) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    logMessage(LOG_ERROR, "无法打开配置文件：%s ，错误：%s", local(path).constData(),
               local(file.errorString()).constData());
    return;
  }
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  QTextStream in(&file);
  while (!in.atEnd()) {
    QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    line.replace(blanks, QStringLiteral(" "));
    if (!line.isEmpty()) names->insert(line);
  }
}

}  // namespace

namespace vodo {

VodoConf readVodoConf(const QString& path) {
  QSettings settings(path, QSettings::IniFormat);
  VodoConf conf;
  conf.logLevel = settings.value("logLevel", "0").toString();
  if (logLevelEnv == '1') conf.logLevel = QStringLiteral("1");
  conf.appSearchPath = settings.value("appSearchPath", "/etc/sane.d/vodo/").toString();
  if (!conf.appSearchPath.endsWith(QLatin1Char('/'))) conf.appSearchPath += QLatin1Char('/');
  conf.startAppTimeout = settings.value("startAppTimeout", 10000).toInt();
  conf.scanResponseTimeout = settings.value("scanResponseTimeout", 300000).toInt();
  conf.filterRepeatDevice = settings.value("filterRepeatDevice", true).toBool();
  conf.filterLocalDevice = settings.value("filterLocalDevice", true).toBool();
  logMessage(LOG_INFO,
             "logLevel:%s appSearchPath:%s startAppTimeout:%d scanResponseTimeout:%d "
             "filterRepeatDevice:%d filterLocalDevice:%d",
             local(conf.logLevel).constData(), local(conf.appSearchPath).constData(),
             conf.startAppTimeout, conf.scanResponseTimeout, int(conf.filterRepeatDevice),
             int(conf.filterLocalDevice));
  conf.openSourceBackends = settings.value("openSourceBackends").toStringList();
  // "openSourceBackends=" reads as one empty name: that is no list either.
  conf.openSourceBackends.removeAll(QString());
  if (conf.openSourceBackends.isEmpty()) {
    conf.openSourceBackends = QString::fromLatin1(kDefaultBackends).split(QLatin1Char(','));
  }
  logMessage(LOG_INFO, "openSourceBackends:%s",
             local(conf.openSourceBackends.join(QLatin1Char(','))).constData());
  return conf;
}

namespace {

// The names of dir, read from the directory alone: a look at every entry (a stat and an access
// each) costs some seven hundred calls on Debian's 360 files at every SANE session, to answer
// for one or two backends. Hidden names are left out, as QDir leaves them.
QStringList entryNames(const QString& dir) {
  QStringList names;
  DIR* d = opendir(QFile::encodeName(dir).constData());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names << QFile::decodeName(e->d_name);
  }
  closedir(d);
  return names;
}

// A file, or a link to one, that this process can read: what QDir's Files and Readable filters
// keep.
bool readableFile(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st;
  return stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(native.constData(), R_OK) == 0;
}

}  // namespace

bool BackendLibraries::has(const QString& name) {
  if (!names_) names_ = entryNames(dir_);
  const QString pattern = QStringLiteral("libsane-%1.so*").arg(name);
  const auto found = [&](const QString& file) {
    return readableFile(dir_ + QLatin1Char('/') + file);
  };
  // A plain name leaves one "*", at the end: the wildcard is then a prefix, tested without
  // building a pattern per name and file.
  const QString prefix = pattern.chopped(1);
  const auto special = [](QChar c) { return QStringLiteral("*?[]\\").contains(c); };
  if (std::none_of(prefix.begin(), prefix.end(), special)) {
    for (const QString& file : *names_) {
      if (file.startsWith(prefix, Qt::CaseInsensitive) && found(file)) return true;
    }
    return false;
  }
  const QRegularExpression wildcard(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption);
  for (const QString& file : *names_) {
    if (wildcard.match(file).hasMatch() && found(file)) return true;
  }
  return false;
}

QStringList localBackendNames(const QString& configDir, const QString& libDir) {
  QSet<QString> names;
  const QString dll = configDir + QStringLiteral("/dll.conf");
  if (QFileInfo::exists(dll)) {
    readNames(dll, &names);
  } else {
    logMessage(LOG_ERROR, "SANE主配置文件不存在：%s", local(dll).constData());
  }
  const QString dllDir = configDir + QStringLiteral("/dll.d");
  QDir dir(dllDir);
  if (dir.exists()) {
    for (const QString& entry :
         dir.entryList({QStringLiteral("*.conf")}, QDir::Files | QDir::Readable, QDir::Name)) {
      readNames(dllDir + QLatin1Char('/') + entry, &names);
    }
  } else {
    logMessage(LOG_ERROR, "SANE dll.d目录不存在：%s", local(dllDir).constData());
  }
  const QStringList listed(names.begin(), names.end());
  if (libDir.isEmpty()) return installedBackends(listed);
  BackendLibraries libraries(libDir);
  QStringList installed;
  for (const QString& name : listed) {
    if (libraries.has(name)) installed << name;
  }
  return installed;
}

}  // namespace vodo

void getConfig() { g_conf = readVodoConf(kConfPath); }

void getBackendSoPath() {
  if (g_soPath.isEmpty()) {
    struct utsname u;
    uname(&u);
    g_soPath = QStringLiteral("/usr/lib/%1-linux-gnu/sane").arg(QString::fromLatin1(u.machine));
  }
  if (!QFileInfo(g_soPath).isDir()) {
    logMessage(LOG_ERROR, "SANE库目录不存在：%s", local(g_soPath).constData());
    g_soPath.clear();
  }
}

bool checkBackendExists(const QString& name) { return !installedBackends({name}).isEmpty(); }

QStringList installedBackends(const QStringList& names) {
  // Each name is one installation test (a missing directory is logged at each), but the
  // directory is read once for all: dll.conf lists some eighty backends.
  std::optional<BackendLibraries> libraries;
  QStringList installed;
  for (const QString& name : names) {
    getBackendSoPath();
    if (g_soPath.isEmpty()) continue;
    if (!libraries) libraries.emplace(g_soPath);  // once found, the directory stays the same
    if (libraries->has(name)) installed << name;
  }
  return installed;
}

QStringList getSaneBackendNames() {
  if (!g_conf.filterLocalDevice) return {};
  QString configDir = QString::fromLocal8Bit(qgetenv("SANE_CONFIG_DIR"));
  if (configDir.isEmpty()) configDir = QStringLiteral("/etc/sane.d");
  return localBackendNames(configDir, QString());
}
