// Stand-in for the platform's execution-control tool: accepts "-s PATH", does nothing with the
// path and exits 0. Each call is appended, one line "-s PATH", to the file that OVEXECTL_LOG
// names (when set), so that tests can see which paths were handed over and in which order.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-s") != 0) {
    std::fprintf(stderr, "usage: ovexectl -s PATH\n");
    return 2;
  }
  if (const char* log = std::getenv("OVEXECTL_LOG"); log != nullptr && *log != '\0') {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(log);
      return 1;
    }
    const std::string line = std::string("-s ") + argv[2] + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) return 1;
  }
  return 0;
}
