/*
 * Writes a configuration for the SANE test backend, starts libsane on it in this process, and
 * reads or sets options and runs whole scans through plain sane_* calls. The configuration
 * directory and its environment variable must be in place before sane_init, and initDirectSane
 * must have run before a handle can be opened for the other helpers. Options are looked up by name
 * at each call, because their numbers belong to the backend. A direct scan counts the process's
 * threads before it starts and waits for that count to return before the frame's end and before
 * the cancel.
 */
#include "sane_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.h"

// The test backend does not free every scan buffer it allocates.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test.so\n"; }

namespace bridge_test {

std::string testConf(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> conf = {
      {"number_of_devices", "2"},
      {"mode", "Gray"},
      {"depth", "8"},
      {"hand-scanner", "false"},
      {"three-pass", "false"},
      {"three-pass-order", "RGB"},
      {"resolution_min", "1.0"},
      {"resolution_max", "1200.0"},
      {"resolution_quant", "1.0"},
      {"resolution", "50.0"},
      {"test-picture", "\"Solid black\""},
      {"invert-endianess", "false"},
      {"read-limit", "false"},
      {"read-limit-size", "1"},
      {"read-delay", "false"},
      {"read-delay-duration", "1000"},
      {"read-status-code", "\"Default\""},
      {"fuzzy-parameters", "false"},
      {"ppl-loss", "0"},
      {"non-blocking", "false"},
      {"select-fd", "false"},
      {"enable-test-options", "false"},
      {"geometry_min", "0.0"},
      {"geometry_max", "200.0"},
      {"geometry_quant", "1.0"},
      {"tl_x", "0.0"},
      {"tl_y", "0.0"},
      {"br_x", "80.0"},
      {"br_y", "100.0"},
  };
  // An override replaces the default or adds a new key. Values are written as they are, so a
  // string value has to bring its own quotes, as "\"Solid black\"" does.
  for (const auto& [k, v] : overrides) conf[k] = v;
  std::string text;
  for (const auto& [k, v] : conf) text += k + " " + v + "\n";
  return text;
}

void initDirectSane(const std::string& dir, const std::string& conf) {
  velm::test::write_file(dir + "/dll.conf", "test\n");
  velm::test::write_file(dir + "/test.conf", conf);
  // The last argument replaces a value already in the environment, so an outside SANE_CONFIG_DIR
  // cannot bring in other backends.
  setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
  // Kept loaded past sane_exit, so that the leak checker can still name what it left behind.
  dlopen(SANE_BACKEND_DIR "/libsane-test.so.1", RTLD_NOW | RTLD_NODELETE);
  if (sane_init(nullptr, nullptr) != SANE_STATUS_GOOD) throw std::runtime_error("sane_init");
}

int optionIndex(SANE_Handle handle, const char* name) {
  SANE_Int count = 0;
  // Option 0 holds the number of options and counts itself, so named options run from 1 to count -
  // 1.
  if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
    return -1;
  for (int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
    if (d && d->name && strcmp(d->name, name) == 0) return i;
  }
  return -1;
}

SANE_Status setDirect(SANE_Handle handle, const char* name, const QByteArray& raw) {
  const int i = optionIndex(handle, name);
  if (i < 0) return SANE_STATUS_INVAL;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
  // The backend works with the option's declared size, so a shorter value is padded with zeros: 3
  // bytes for an option of size 20 get 17 zero bytes after them. A longer value is kept whole.
  std::vector<char> value(static_cast<size_t>(std::max(d->size, raw.size())), '\0');
  memcpy(value.data(), raw.constData(), static_cast<size_t>(raw.size()));
  return sane_control_option(handle, i, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

QByteArray wordBytes(SANE_Word word) {
  return QByteArray(reinterpret_cast<const char*>(&word), sizeof word);
}

// At most size - 1 bytes are copied, so the last one stays NUL: "Color" with size 4 becomes "Col"
// and a NUL. The size must be at least 1.
QByteArray stringBytes(const std::string& text, int size) {
  QByteArray b(size, '\0');
  memcpy(b.data(), text.data(), std::min<size_t>(text.size(), static_cast<size_t>(size - 1)));
  return b;
}

// Counts the entries of /proc/self/task, the calling thread included; the dot test skips "." and
// "..". The result is 0 when the directory cannot be opened.
size_t threadCount() {
  size_t n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    for (struct dirent* e; (e = readdir(tasks));) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(tasks);
  }
  return n;
}

// Returns without a report when the limit is reached. A thread started elsewhere after
// threadsBefore was taken also keeps it waiting.
void awaitReaderEnd(size_t threadsBefore) {
  for (int waited = 0; waited < 5000 && threadCount() > threadsBefore; waited += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

DirectScan scanDirect(SANE_Handle handle, int chunk) {
  DirectScan scan;
  std::vector<SANE_Byte> buffer(static_cast<size_t>(chunk));
  // Taken before sane_start, so that the reader thread is not part of the count to return to.
  const size_t threads = threadCount();
  for (;;) {
    SANE_Status s = sane_start(handle);
    if (s != SANE_STATUS_GOOD) {
      scan.end = s;
      break;
    }
    SANE_Parameters p;
    memset(&p, 0, sizeof p);
    sane_get_parameters(handle, &p);
    scan.frames.push_back(p);
    // A frame of unknown length gives -1, which the running total never equals, so the wait inside
    // the loop is then skipped. The 1LL makes the product 64 bits wide.
    const long long frameBytes = p.lines > 0 ? 1LL * p.bytes_per_line * p.lines : -1;
    long long read = 0;
    SANE_Int n = 0;
    while ((s = sane_read(handle, buffer.data(), chunk, &n)) == SANE_STATUS_GOOD) {
      scan.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
      // The read that ends the frame may stop the reader: let it finish on its own first.
      if ((read += n) == frameBytes) awaitReaderEnd(threads);
    }
    scan.end = s;
    // Only a frame that ended normally and was not the last leads to another sane_start on the
    // same handle, as in a three-pass scan. Any other status ends the scan and stays in scan.end.
    if (s != SANE_STATUS_EOF || p.last_frame) break;
  }
  awaitReaderEnd(threads);
  sane_cancel(handle);
  return scan;
}

}  // namespace bridge_test
