// A program for the wrapper tests: prints its argv[0], its arguments, PRINTER and DEVICE_URI and
// its standard input, writes "fd3" to descriptor 3 when that is open, and exits with status 7.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void out(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  out("argv0=" + std::string(argv[0]) + "\n");
  for (int i = 1; i < argc; ++i) out("arg=[" + std::string(argv[i]) + "]\n");
  for (const char* name : {"PRINTER", "DEVICE_URI"}) {
    if (const char* value = std::getenv(name)) out(std::string(name) + "=" + value + "\n");
  }
  std::string input;
  char buf[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) input.append(buf, n);
  out("stdin=" + input + "\n");
  if (::fcntl(3, F_GETFD) != -1) (void)!::write(3, "fd3\n", 4);
  return 7;
}
