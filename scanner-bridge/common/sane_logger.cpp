#include "scanner-bridge/common/sane_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Everything lives in fixed static buffers: the logger allocates nothing while it logs.
namespace {
char g_logPath[1024];
FILE* g_logFile = nullptr;
int g_pid = 0;
char g_processName[256];
char g_appName[1024];
const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

void copyCut(char* dest, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

// Creates every directory along the part of path before its last '/', ignoring failures.
void makeLogDirectories(const char* path) {
  const char* last = strrchr(path, '/');
  if (!last) return;
  char dir[sizeof g_logPath];
  size_t len = static_cast<size_t>(last - path);
  memcpy(dir, path, len);
  dir[len] = '\0';
  for (size_t i = 1; i < len; ++i) {
    if (dir[i] != '/') continue;
    dir[i] = '\0';
    mkdir(dir, 0755);
    dir[i] = '/';
  }
  if (len > 0) mkdir(dir, 0755);
}

void readProcessName() {
  if (g_processName[0] != '\0') return;
  if (FILE* comm = fopen("/proc/self/comm", "re")) {
    if (fgets(g_processName, sizeof g_processName, comm)) {
      g_processName[strcspn(g_processName, "\n")] = '\0';
    }
    fclose(comm);
  }
  if (g_processName[0] == '\0') copyCut(g_processName, sizeof g_processName, "unknown");
}
}  // namespace

extern "C" {

char logLevelEnv = '0';

void initSaneLogger(const char* path) {
  if (!path) return;
  copyCut(g_logPath, sizeof g_logPath, path);
  g_pid = static_cast<int>(getpid());
  if (g_logFile) {
    fclose(g_logFile);
    g_logFile = nullptr;
  }
  makeLogDirectories(g_logPath);
  // Close-on-exec: the executors that the backend starts must not inherit the front end's file.
  g_logFile = fopen(g_logPath, "ae");
  if (g_logFile) {
    setvbuf(g_logFile, nullptr, _IOLBF, 0);
  } else {
    fprintf(stderr, "[SANELOGGER] Error opening log file: %s\n", strerror(errno));
  }
  if (getenv("VODO_LOG_LEVEL")) logLevelEnv = '1';
  readProcessName();
  copyCut(g_appName, sizeof g_appName, g_processName);
}

void logMessage(int level, const char* format, ...) {
  if (!format || !g_logFile) return;
  if (level == vodo::LOG_DEBUG && logLevelEnv == '0') return;
  if (level < vodo::LOG_DEBUG || level > vodo::LOG_ERROR) level = vodo::LOG_ERROR;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[30];
  size_t n = strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  snprintf(stamp + n, sizeof stamp - n, ".%03ld", now.tv_nsec / 1000000);

  char text[4096];  // vsnprintf cuts the text at 4095 bytes
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  // One formatted write per line to a line-buffered stream opened for appending, so lines of
  // the backend and its executors do not interleave.
  fprintf(g_logFile, "[%s][%s][%d][%s] %s\n", stamp, g_appName, g_pid, kLevelNames[level], text);
  if (level == vodo::LOG_ERROR) {
    fprintf(stderr, "[%s][%s][%d][%s] %s\n", stamp, g_appName, g_pid, kLevelNames[level], text);
  }
}

void setLogLevel(int level) { logLevelEnv = static_cast<char>(level & 0xff); }

void setAppName(const char* name) {
  if (name) copyCut(g_appName, sizeof g_appName, name);
}
}
