// The bridge's process-wide logger: one line per message in the user's shared log file.
#pragma once

extern "C" {

// Debug switch: '0' turns DEBUG lines off, any other value (NUL included) turns them on.
extern char logLevelEnv;

void initSaneLogger(const char* path);
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setLogLevel(int level);
void setAppName(const char* name);
}

namespace vodo {
enum LogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };
// The file below the home directory that every bridge process appends to.
inline constexpr const char* kLogFileName = "/.log/orvet-sane-virtual-backend.log";
}  // namespace vodo
