/*
 * Runs one SaneExec under Qt's event loop and returns the loop's status.
 */
#include <QCoreApplication>

#include "scanner-bridge/executor/sane_exec.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int status;
  {
    SaneExec exec(app.arguments());
    status = app.exec();
  }
  return status;
}
