// The SANE "test" backend as the tests configure it, and direct access to it through libsane.
#pragma once

#include <sane/sane.h>

#include <QByteArray>
#include <QStringList>
#include <map>
#include <string>

namespace bridge_test {

// test.conf with the given keys replaced; every other key keeps the backend's usual value.
std::string testConf(const std::map<std::string, std::string>& overrides = {});

// Points this process's libsane at a directory whose dll.conf lists only test, and starts it.
void initDirectSane(const std::string& dir, const std::string& conf);

// The option number of a named option of an open handle, -1 when it has none.
int optionIndex(SANE_Handle handle, const char* name);
// Sets an option by name from its raw value bytes; returns the status.
SANE_Status setDirect(SANE_Handle handle, const char* name, const QByteArray& raw);

// Raw value bytes of the usual types.
QByteArray wordBytes(SANE_Word word);
QByteArray stringBytes(const std::string& text, int size);

// The test backend stops its reader thread by an asynchronous cancel: one caught inside the
// allocator leaves the allocator's lock taken for good, and the leak check at exit then waits on
// it for ever. Direct scans let the reader end by itself (it ends once it has written its frame)
// before the read that ends the frame or the cancel. Waits at most five seconds.
size_t threadCount();
void awaitReaderEnd(size_t threadsBefore);

// A whole scan read directly: the frames' bytes one after the other, with each frame's
// parameters; the status that ended it.
struct DirectScan {
  QByteArray bytes;
  std::vector<SANE_Parameters> frames;
  SANE_Status end = SANE_STATUS_GOOD;
};
DirectScan scanDirect(SANE_Handle handle, int chunk);

}  // namespace bridge_test
