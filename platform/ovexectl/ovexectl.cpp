// Stand-in for the platform's execution-control tool: accepts "-s PATH..." (one or more paths)
// and does nothing with the paths. Each call is appended, one line "-s PATH1 PATH2 ...", to the
// file that OVEXECTL_LOG names (when set), so that tests can see which paths were handed over
// and in which order. It exits with the status that OVEXECTL_EXIT names (default 0), after
// recording the call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "-s") != 0) {
    std::fprintf(stderr, "usage: ovexectl -s PATH...\n");
    return 2;
  }
  if (const char* log = std::getenv("OVEXECTL_LOG"); log != nullptr && *log != '\0') {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(log);
      return 1;
    }
    std::string line = "-s";
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) return 1;
  }
  const char* status = std::getenv("OVEXECTL_EXIT");
  return status != nullptr && *status != '\0' ? std::atoi(status) : 0;
}
