// Backend start-up: the logger, the executors to start, their socket and their processes.
#pragma once

#include <sane/sane.h>

#include <QString>
#include <QStringList>

extern "C" {
__attribute__((visibility("default"))) SANE_Status sane_vodo_init(SANE_Int* version_code,
                                                                  SANE_Auth_Callback authorize);
}

void initLog();
QStringList findApp();
void clearTimestamp(const QString& directory);
bool startApp(const QStringList& apps, const QString& timestamp);

namespace vodo {
// A launcher is started only when nobody but root could have put it or its directory there.
bool isTrustedLauncher(const QString& directory, const QString& name);
// Prepares <home>/.vodo/: made 0700, or an existing real directory of ours narrowed to 0700.
bool prepareSocketDirectory(const QString& directory);
// Starts a program detached: its own session, no zombie, stdin and stdout on /dev/null,
// stderr kept, no other descriptor.
bool startDetached(const QString& program, const QStringList& arguments);
}  // namespace vodo
