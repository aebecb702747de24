// analyze over a directory of .debs, side by side with reading their control fields alone and
// with one dpkg-deb -f spawn per file. Prints the benchmark's table rows.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/deb/control.h"
#include "install/depsort/dep_sort.h"

// Times three ways of getting at the same sorted list of packages, all within each round, so that
// a drift in machine load touches them alike. Each round appends one wall-clock figure per way,
// and the medians over the rounds become two table rows with analyze as the numerator. A failed
// pipe, spawn or child, a package missing from the result, or a read that yields no text throws,
// and no row is printed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. v must not be empty; an even
// count gives the upper middle value: 4 samples pick index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// dpkg-deb -f <deb> Package Version Depends, its output read to the end.
void spawn_dpkg_deb(const std::string& deb) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"dpkg-deb", "-f", deb.c_str(), "Package", "Version", "Depends", nullptr};
  pid_t pid;
  int r = posix_spawnp(&pid, "dpkg-deb", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go before the read loop, or read would never see end of file.
  close(fds[1]);
  if (r != 0) throw std::runtime_error("spawn dpkg-deb");
  char buf[4096];
  // Draining before waitpid keeps a child with much output from blocking on a full pipe.
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("dpkg-deb -f " + deb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DEB_DIR [ROUNDS] [SPAWN_SAMPLE]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> debs;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  std::sort(debs.begin(), debs.end());
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
  const std::size_t sample =
      std::min<std::size_t>(argc > 3 ? std::stoul(argv[3]) : 40, debs.size());

  std::vector<double> analyze_ms, read_ms, spawn_ms;
  for (int round = 0; round < rounds; ++round) {
    // The sorter is built inside the timed span and anew each round, so no round profits from an
    // earlier one's state.
    auto t = Clock::now();
    velm::depsort::DepSort sorter;
    std::size_t placed = sorter.analyze(debs).size();
    analyze_ms.push_back(ms_since(t));
    if (placed != debs.size()) throw std::runtime_error("analyze dropped packages");

    t = Clock::now();
    std::size_t bytes = 0;
    for (const std::string& deb : debs) {
      velm::deb::Control c = velm::deb::Control::read(deb);
      for (const char* f :
           {"Package", "Version", "Depends", "Pre-Depends", "Provides", "Conflicts"}) {
        bytes += c.field(f).value_or("").size();
      }
    }
    read_ms.push_back(ms_since(t));
    // Also stops a run over a directory without .debs, before the scaling below divides by a zero
    // sample.
    if (bytes == 0) throw std::runtime_error("no fields read");

    // A spread sample of the files, scaled to the whole batch: a full run takes half a minute.
    t = Clock::now();
    // Indices spread evenly: 100 files with a sample of 40 take 0, 2, 5, 7 up to 97, and the time
    // is multiplied by 2.5.
    for (std::size_t i = 0; i < sample; ++i) spawn_dpkg_deb(debs[i * debs.size() / sample]);
    spawn_ms.push_back(ms_since(t) * static_cast<double>(debs.size()) /
                       static_cast<double>(sample));
  }
  const double a = median(analyze_ms), r = median(read_ms), s = median(spawn_ms);
  const std::size_t n = debs.size();
  std::printf(
      "| depsort | analyze %zu .debs, logging off / in-process control read | %.1f ms | %.1f ms | "
      "%.2f | <= 2 |\n",
      n, a, r, a / r);
  std::printf(
      "| depsort | analyze %zu .debs / dpkg-deb -f per file (%zu-file sample, scaled) | %.1f ms | "
      "%.0f ms | 1/%.0f | <= 1/60 |\n",
      n, sample, a, s, s / a);
  return 0;
}
