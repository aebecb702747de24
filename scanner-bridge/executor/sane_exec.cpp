#include "scanner-bridge/executor/sane_exec.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <vector>

#include "scanner-bridge/common/sane_logger.h"

using namespace vodo;

namespace {

constexpr const char* kSystemSaneDir = "/etc/sane.d";
constexpr int kConnectWaitMs = 5000;

// Every path on which the executor ends itself ends with status 0.
[[noreturn]] void endProcess() { ::exit(0); }

// A user or application name becomes part of a path: it must be exactly one component.
bool isPathComponent(const QString& name) {
  return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
         name != QLatin1String("..");
}

// /home/<user>/.vodo/, or the .vodo directory of the user's own home when that one is missing.
QString socketDirectory(const QString& user) {
  const QString underHome = QStringLiteral("/home/") + user + QStringLiteral("/.vodo/");
  if (QFileInfo::exists(underHome)) return underHome;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  const QByteArray name = user.toLocal8Bit();
  if (getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    const QString home = QString::fromLocal8Bit(found->pw_dir);
    const QString fallback = home + (home.endsWith(QLatin1Char('/')) ? "" : "/") + ".vodo/";
    if (QFileInfo::exists(fallback)) return fallback;
  }
  return underHome;
}

// The newest socket of the directory: the last name, in plain order, of its socket entries.
QString newestSocket(const QString& directory) {
  QStringList names = QDir(directory).entryList(QDir::System | QDir::NoSymLinks, QDir::NoSort);
  std::sort(names.begin(), names.end());
  return names.isEmpty() ? QString() : names.last();
}

// Only a socket that its owner alone could have put there is connected to: the directory is a
// real one (no link), not writable by others, with the socket's owner; a user other than root
// trusts only its own sockets.
bool trustedSocket(const QString& directory, const QString& path) {
  struct stat dir;
  struct stat sock;
  QByteArray dirPath = directory.toLocal8Bit();
  while (dirPath.size() > 1 && dirPath.endsWith('/')) dirPath.chop(1);
  if (lstat(dirPath.constData(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  if (dir.st_mode & S_IWOTH) return false;
  if (lstat(path.toLocal8Bit().constData(), &sock) != 0 || !S_ISSOCK(sock.st_mode)) return false;
  if (sock.st_uid != dir.st_uid) return false;
  const uid_t self = geteuid();
  return self == 0 || sock.st_uid == self;
}

}  // namespace

SaneExec::SaneExec(const QStringList& arguments) : QObject(nullptr) {
  const QString logPath =
      QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + kLogFileName;
  initSaneLogger(logPath.toLocal8Bit().constData());
  qputenv("SANE_CONFIG_DIR", kSystemSaneDir);

  if (arguments.size() <= 1) {
    logMessage(LOG_ERROR, "saneapp no args");
    endProcess();
  }
  QString user, timestamp, logLevel, appName;
  const struct {
    const char* prefix;
    QString* value;
  } options[] = {{"-User=", &user},
                 {"-Timestamp=", &timestamp},
                 {"-LogLevel=", &logLevel},
                 {"-AppName=", &appName}};
  for (const QString& argument : arguments.mid(1)) {
    for (const auto& option : options) {
      const QLatin1String prefix(option.prefix);
      if (argument.startsWith(prefix)) {
        *option.value = argument.mid(prefix.size());
        break;
      }
    }
  }

  if (user.isEmpty()) {
    logMessage(LOG_ERROR, "args error : user");
    endProcess();
  }
  if (!isPathComponent(user)) {
    logMessage(LOG_ERROR, "args error : user : %s", user.toLocal8Bit().constData());
    endProcess();
  }
  if (!logLevel.isEmpty()) setLogLevel(logLevel.at(0).toLatin1());
  if (!appName.isEmpty()) {
    if (!isPathComponent(appName)) {
      logMessage(LOG_ERROR, "args error : appName : %s", appName.toLocal8Bit().constData());
      endProcess();
    }
    logMessage(LOG_DEBUG, "get appName : %s", appName.toLocal8Bit().constData());
    setAppName(appName.toLocal8Bit().constData());
    useTmpConfig(appName);
  }

  const QString directory = socketDirectory(user);
  QString socketPath = directory + timestamp;
  if (!timestamp.isEmpty() && !QFileInfo::exists(socketPath)) {
    // The newest socket there may be another backend's: serve nobody rather than a stranger.
    logMessage(LOG_ERROR, "no socket : %s", socketPath.toLocal8Bit().constData());
    endProcess();
  }
  if (timestamp.isEmpty()) {
    if (!QFileInfo::exists(directory)) {
      logMessage(LOG_ERROR, "no dir : %s", directory.toLocal8Bit().constData());
      endProcess();
    }
    const QString newest = newestSocket(directory);
    if (newest.isEmpty()) {
      logMessage(LOG_ERROR, "no socket in : %s", directory.toLocal8Bit().constData());
      endProcess();
    }
    socketPath = directory + newest;
  }
  if (!trustedSocket(directory, socketPath)) {
    logMessage(LOG_ERROR, "socket not trusted : %s", socketPath.toLocal8Bit().constData());
    endProcess();
  }

  SANE_Int version = 0;
  const SANE_Status status = sane_init(&version, nullptr);
  if (status != SANE_STATUS_GOOD) {
    logMessage(LOG_ERROR, "init libsane error: %s", sane_strstatus(status));
    // Nothing to serve: waiting in the event loop would only keep the process alive.
    endProcess();
  }
  logMessage(LOG_DEBUG, "init libsane finish");

  socket = new QLocalSocket(this);
  socket->connectToServer(socketPath, QIODevice::ReadWrite);
  if (!socket->waitForConnected(kConnectWaitMs)) {
    logMessage(LOG_ERROR, "Connection failed: %s", socket->errorString().toLocal8Bit().constData());
    endProcess();
  }
  logMessage(LOG_DEBUG, "Connected to server!");
  // Room for the replies of every read the backend keeps in flight, so that the device is read
  // on while the front end takes what came before (the system caps the size).
  const int sendBuffer = kReadsInFlightBytes;
  setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
             sizeof sendBuffer);
  connect(socket, &QLocalSocket::readyRead, this, &SaneExec::readyRead);
  connect(socket, &QLocalSocket::disconnected, this, [] {
    logMessage(LOG_INFO, "Socket disconnected");
    endProcess();
  });
  // Requests may have arrived while the connection was being set up.
  if (socket->bytesAvailable() > 0)
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

SaneExec::~SaneExec() { logMessage(LOG_DEBUG, "saneapp stop"); }

void SaneExec::useTmpConfig(const QString& appName) {
  if (appName.startsWith(QLatin1String("vodo-app"))) return;
  const QString directory =
      QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + appName + "/";
  if (!QDir().mkpath(directory)) {
    logMessage(LOG_ERROR, "useTmpConfig mkpath error: %s", directory.toLocal8Bit().constData());
    return;
  }
  const QString confName = appName + ".conf";
  const QString privateConf = directory + confName;
  if (!QFileInfo::exists(privateConf)) {
    QString source = QString::fromLocal8Bit(qgetenv("SANE_CONFIG_DIR"));
    if (source.isEmpty()) source = kSystemSaneDir;
    source += "/" + confName;
    if (QFileInfo::exists(source) && !QFile::copy(source, privateConf)) {
      logMessage(LOG_ERROR, "useTmpConfig copy error: %s", privateConf.toLocal8Bit().constData());
    }
  }
  QFile dll(directory + "dll.conf");
  if (dll.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Text)) {
    dll.write(appName.toLocal8Bit());
    dll.close();
  } else {
    logMessage(LOG_ERROR, "useTmpConfig open error: %s", dll.fileName().toLocal8Bit().constData());
  }
  qputenv("SANE_CONFIG_DIR", directory.toLocal8Bit());
}
