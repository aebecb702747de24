/*
 * Starts one executor process per launcher or installed backend and connects each over its own
 * local socket. sane_vodo_init reads the settings, collects the names with findApp, clears old
 * socket files, prepares the socket directory and picks a run of free socket names for startApp.
 * That one listens before it launches, then fills g_server and g_apps, which the other entry
 * points use. Failures along the way are logged and the front end still gets success, just with
 * fewer executors or none.
 */
#include "scanner-bridge/backend/entry_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <vector>

#include "scanner-bridge/backend/backend_state.h"
#include "scanner-bridge/common/sane_logger.h"

extern char** environ;

using namespace vodo;

namespace {

bool g_logStarted = false;
char g_processName[256];
// Seven days in milliseconds: 7 * 24 * 3600 * 1000.
constexpr qint64 kStaleSocketMs = 604800000;

QByteArray local(const QString& s) { return s.toLocal8Bit(); }

// Read once and kept. The kernel cuts this name to 15 characters, so it suits a prefix test rather
// than a full comparison.
const char* processName() {
  if (g_processName[0] == '\0') {
    if (FILE* comm = fopen("/proc/self/comm", "re")) {
      if (fgets(g_processName, sizeof g_processName, comm)) {
        g_processName[strcspn(g_processName, "\n")] = '\0';
      }
      fclose(comm);
    }
    if (g_processName[0] == '\0') strcpy(g_processName, "unknown");
  }
  return g_processName;
}

QString homeDirectory() { return QStandardPaths::writableLocation(QStandardPaths::HomeLocation); }

// Root-owned and writable by nobody else.
bool rootOnly(const struct stat& st) {
  return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

void initLog() {
  if (g_logStarted) {
    logMessage(LOG_DEBUG, "Log system already initialized");
    return;
  }
  initSaneLogger(local(homeDirectory() + kLogFileName).constData());
  g_logStarted = true;
}

namespace vodo {

// The directory must end with a slash, as the name is appended directly. Editor backups and files
// left by dpkg also match the name pattern and are turned away first.
bool isTrustedLauncher(const QString& directory, const QString& name) {
  if (!name.startsWith(QLatin1String("vodo-app")) || name.endsWith(QLatin1Char('~'))) return false;
  for (const char* leftover : {".dpkg-old", ".dpkg-new", ".dpkg-dist", ".dpkg-tmp"}) {
    if (name.endsWith(QLatin1String(leftover))) return false;
  }
  struct stat dir, file;
  // The directory may be reached through a symlink (stat), but the launcher itself may not be one:
  // lstat reports the link, which fails S_ISREG.
  if (stat(local(directory).constData(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !rootOnly(dir)) {
    return false;
  }
  const QByteArray path = local(directory + name);
  return lstat(path.constData(), &file) == 0 && S_ISREG(file.st_mode) && rootOnly(file) &&
         (file.st_mode & S_IXUSR);
}

bool prepareSocketDirectory(const QString& directory) {
  // With a trailing slash lstat would follow a symlink and the checks below would see its target.
  QByteArray path = local(directory);
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  struct stat st;
  if (lstat(path.constData(), &st) != 0) {
    // mkpath makes the parents only. The last level is left to mkdir, which gives it mode 0700
    // from the start and fails if something has appeared there meanwhile.
    QDir().mkpath(QFileInfo(QString::fromLocal8Bit(path)).path());
    if (mkdir(path.constData(), 0700) != 0) return false;
    return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return chmod(path.constData(), 0700) == 0;
}

// Forks twice: the first child exits at once and is reaped here, and the orphaned grandchild is
// later reaped by the system. True means that the second fork worked; a failing execve ends in
// exit code 127, which is not seen here.
bool startDetached(const QString& program, const QStringList& arguments) {
  // Everything the children need is built before fork: after it only system calls are made.
  std::vector<QByteArray> texts{local(program)};
  for (const QString& a : arguments) texts.push_back(local(a));
  std::vector<char*> argv;
  // These pointers reach into texts, which must not change from here on.
  for (QByteArray& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      setsid();
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      // Closes everything above stderr, including the extra /dev/null descriptor, so that the
      // executor does not hold on to the front end's files and sockets.
      close_range(3, ~0u, 0);
      execve(argv[0], argv.data(), environ);
      // _exit skips the exit handlers and stdio buffers copied from the front end, which would
      // otherwise run or be flushed twice.
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vodo

QStringList findApp() {
  QStringList apps;
  const QString search = g_conf.appSearchPath;
  QDir dir(search);
  if (!dir.exists()) {
    logMessage(LOG_ERROR, "no dir : %s", local(search).constData());
    return apps;
  }
  QStringList names =
      dir.entryList({QStringLiteral("vodo-app*")}, QDir::Files | QDir::System, QDir::NoSort);
  std::sort(names.begin(), names.end());
  for (const QString& name : names) {
    if (isTrustedLauncher(search, name)) {
      apps << name;
    } else {
      logMessage(LOG_WARN, "not a trusted launcher : %s", local(search + name).constData());
    }
  }
  apps << installedBackends(g_conf.openSourceBackends);
  return apps;
}

// The age comes from the file name, a time in milliseconds, not from the file's own times. At
// 1700000000000 the limit is 1699395200000, and names up to that number are removed. Names that
// are not numbers are left alone.
void clearTimestamp(const QString& directory) {
  QDir dir(directory);
  if (!dir.exists()) return;
  const qint64 limit = QDateTime::currentMSecsSinceEpoch() - kStaleSocketMs;
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if (entry.isDir()) continue;
    bool ok = false;
    const qint64 stamp = entry.fileName().trimmed().toLongLong(&ok);
    if (!ok || stamp > limit) continue;
    if (unlink(local(entry.absoluteFilePath()).constData()) != 0) {
      logMessage(LOG_ERROR, "无法删除文件: %s", local(entry.absoluteFilePath()).constData());
    }
  }
}

bool startApp(const QStringList& apps, const QString& timestamp) {
  // Every executor gets its own socket, named by consecutive stamps from the given one; all are
  // started first, then each is waited for until one common deadline.
  const QString directory = homeDirectory() + QStringLiteral("/.vodo/");
  const QString user = QString::fromLocal8Bit(qgetenv("USER"));
  qint64 stamp = timestamp.toLongLong();
  std::vector<QString> started;
  for (const QString& name : apps) {
    // The stamp moves on even if listen fails, so from 1000 three names get 1000, 1001 and 1002,
    // the same numbers that sane_vodo_init found free.
    const QString socketName = QString::number(stamp++);
    const QString path = directory + socketName;
    auto server = std::make_unique<ExecutorServer>();
    QByteArray error;
    if (!server->listen(local(path), &error)) {
      logMessage(LOG_ERROR, "listen file error : %s ,reason: %s", local(path).constData(),
                 error.constData());
      continue;
    }
    g_server[name] = std::move(server);
    const QStringList arguments = {"-User=" + user, "-AppName=" + name,
                                   "-LogLevel=" + g_conf.logLevel, "-Timestamp=" + socketName};
    // Names without the launcher prefix are installed backends; they share one program, which
    // tells them apart by -AppName.
    const QString program = name.startsWith(QLatin1String("vodo-app"))
                                ? g_conf.appSearchPath + name
                                : QStringLiteral("/usr/bin/vodo-app");
    startDetached(program, arguments);
    logMessage(LOG_INFO, "%s", local(program + " " + arguments.join(' ')).constData());
    started.push_back(name);
  }
  bool any = false;
  // One deadline for all: with a timeout of 5000, three executors that stay away cost about 5 s,
  // not 15.
  const qint64 deadline = monotonicMs() + std::max(g_conf.startAppTimeout, 0);
  for (const QString& name : started) {
    ExecutorServer& server = *g_server[name];
    const int fd = server.accept(deadline);
    server.close();
    if (fd < 0) {
      // Drops the link and devices that an earlier initialisation may have left under this name.
      g_apps.erase(name);
      logMessage(LOG_INFO, "no soket connect : %s", local(name).constData());
      continue;
    }
    g_apps[name].socket = std::make_unique<ExecutorLink>(fd, g_conf.scanResponseTimeout);
    any = true;
  }
  return any;
}

extern "C" SANE_Status sane_vodo_init(SANE_Int* version_code, SANE_Auth_Callback) {
  EntryLock lock;
  if (version_code) *version_code = SANE_VERSION_CODE(1, 0, 0);
  makeCancelWake();
  initLog();
  const char* name = processName();
  // An executor that loads this backend must stop here, else it would start executors of its own.
  if (strncmp(name, "vodo-app", 8) == 0) {
    logMessage(LOG_DEBUG, "%s is not need run vodo", name);
    return SANE_STATUS_GOOD;
  }
  logMessage(LOG_INFO, "==========VODO===========");
  getConfig();
  const QString level = g_conf.logLevel;
  // The level is the code of the first character; an empty text or a character beyond 255 gives 0.
  setLogLevel(level.isEmpty() || level.at(0).unicode() >= 256 ? 0 : level.at(0).unicode());
  g_backends = getSaneBackendNames();
  const QStringList apps = findApp();
  if (apps.isEmpty()) {
    logMessage(LOG_INFO, "no apps : %s", local(g_conf.appSearchPath).constData());
    return SANE_STATUS_GOOD;
  }
  const QString directory = homeDirectory() + QStringLiteral("/.vodo/");
  clearTimestamp(directory);
  if (!prepareSocketDirectory(directory)) {
    logMessage(LOG_ERROR, "creat dir error : %s", local(directory).constData());
    return SANE_STATUS_GOOD;
  }
  // The first of the consecutive socket names that are all free.
  qint64 base = QDateTime::currentMSecsSinceEpoch();
  // Any taken name restarts the search behind it. With three apps, base 1000 and 1001 taken, base
  // becomes 1002 and i goes back to 0, so 1002 to 1004 are checked next.
  for (int i = 0; i < apps.size(); ++i) {
    if (QFileInfo::exists(directory + QString::number(base + i))) {
      base += i + 1;
      i = -1;
    }
  }
  const QString timestamp = QString::number(base);
  if (startApp(apps, timestamp)) {
    logMessage(LOG_INFO, "vodo_init finish");
  } else {
    logMessage(LOG_INFO, "no soket connect any");
  }
  return SANE_STATUS_GOOD;
}
