#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "bus/velmdbus/velm_dbus.h"
#include "common/text/ascii.h"

namespace velm {
namespace {

// A phase begins at a line holding one of its words; the next phase's words end it.
struct Phase {
  std::array<std::string_view, 2> words;  // an empty second word: one word only
  bool ignore_case;
  int start;  // percent at its start
  int step;   // lines per percent
  int max;    // percent it never passes
};

constexpr std::array<Phase, 4> PHASES{{
    {{"validating", "retrieving"}, true, 0, 20, 45},
    {{"Extracting", ""}, false, 45, 25, 50},
    {{"unpacking", "configuring"}, true, 50, 30, 95},
    {{"Base system installed successfully", ""}, false, 95, 20, 100},
}};

const Phase& phase(int number) { return PHASES.at(static_cast<std::size_t>(number - 1)); }

// Case is ignored for ASCII letters only; the words are ASCII and lower-case where it is.
// `lowered` is the line in lower case, made on first need.
bool found(const Phase& p, const std::string& line, std::optional<std::string>& lowered) {
  if (p.ignore_case && !lowered) lowered = text::lower(line);
  const std::string& in = p.ignore_case ? *lowered : line;
  for (std::string_view word : p.words) {
    if (!word.empty() && in.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void VelmDbus::_process_line(const std::string& line) {
  std::lock_guard lock(build_lock);
  process_line_locked(line);
}

void VelmDbus::process_line_locked(const std::string& line) {
  const int old_progress = current_build_progress;
  _detect_phase_transition(line);
  if (current_build_phase > 0) {
    ++phase_line_count;
    _update_build_progress_by_lines();
  }
  log.info("Build progress: " + std::to_string(current_build_progress));
  log.info("phase line count: " + std::to_string(phase_line_count));
  if (current_build_progress != old_progress) _send_build_progress_signal(1);
}

void VelmDbus::_detect_phase_transition(const std::string& line) {
  std::optional<std::string> lowered;
  if (current_build_phase == 0) {
    for (int n = 1; n <= static_cast<int>(PHASES.size()); ++n) {
      if (!found(phase(n), line, lowered)) continue;
      log.info("!!! Phase " + std::to_string(n) + " trigger matched !!!");
      current_build_phase = n;
      log.info("Build phase " + std::to_string(n) + " started");
      _jump_to_phase_start(n);
      return;
    }
    return;
  }
  const int next = current_build_phase + 1;
  if (next > static_cast<int>(PHASES.size()) || !found(phase(next), line, lowered)) return;
  current_build_phase = next;
  log.info("Build phase " + std::to_string(next) + " started");
  _jump_to_phase_start(next);
}

void VelmDbus::_jump_to_phase_start(int phase_num) {
  current_build_progress = phase(phase_num).start;
  phase_line_count = 0;
  log.info("Build phase " + std::to_string(phase_num) + " started");
  _send_build_progress_signal(1);
}

void VelmDbus::_update_build_progress_by_lines() {
  const Phase& p = phase(current_build_phase);
  if (phase_line_count % p.step == 0) {
    const int raised = std::min(current_build_progress + 1, p.max);
    if (raised > current_build_progress) current_build_progress = raised;
  }
  log.info("Build progress=======: " + std::to_string(current_build_progress) + "%");
}

}  // namespace velm
