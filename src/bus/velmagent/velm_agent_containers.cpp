// The running-container list in /tmp, refreshed from crun list after each start.
#include <cstdio>
#include <exception>

#include "bus/velmagent/velm_agent.h"
#include "common/cgroup/crun_start.h"
#include "common/json/json.h"
#include "common/process/run.h"
#include "common/text/lines.h"
#include "common/utils/path_manager.h"

namespace velm {
namespace {

// Empty parts are kept and the result always has at least one part: "a__b" split at '_' gives "a",
// "" and "b", and text without the separator comes back whole.
std::vector<std::string> split_at(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Builds one record for each accepted row, in printed order. Row 0 is skipped as the heading,
// blank output gives an empty array, and a row that does not fit is passed over without an error.
Json VelmAgent::_parse_container_rows(const std::string& output) {
  Json records = Json::array();
  const std::string stripped = text::strip(output);
  if (stripped.empty()) return records;
  const auto lines = split_at(stripped, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = text::split_words(lines[i]);
    if (fields.size() < 6) continue;
    const std::string name(fields[0]);
    if (!name.starts_with("crun_")) continue;
    const auto parts = split_at(name, '_');
    // "crun_demo_42" splits into "crun", "demo" and "42", so the package is "demo"; "crun_demo"
    // has only two parts and is skipped.
    if (parts.size() < 3) continue;
    // The owner is the last field: a bundle path with a blank in it adds fields before it.
    Json record = Json::object();
    record["name"] = std::string(name);
    record["pid"] = std::string(fields[1]);
    record["package_name"] = parts[1];
    record["owner"] = std::string(fields.back());
    records.push_back(std::move(record));
  }
  return records;
}

// write_mu_ is held from the listing to the write, so an older list cannot replace a newer one. A
// non-zero status leaves the list and the file as they were.
void VelmAgent::write_all_velm_containers_to_tmp() {
  std::lock_guard one_at_a_time(write_mu_);
  try {
    const auto result = process::run_split(CrunStart::command({"list"}));
    if (result.status != 0) {
      log.error("crun list command failed with return code " + std::to_string(result.status));
      return;
    }
    running_instances = _parse_container_rows(result.output);
    ConfigManager::write_running_containers(running_instances);
    log.info(std::string("Successfully wrote to ") + PathManager::RUNNING_CONTAINERS_FILE);
  } catch (const std::exception& e) {
    log.error(std::string("Error in write_all_velm_containers_to_tmp: ") + e.what());
  }
}

void VelmAgent::_delayed_write_containers(const std::string& package_name, double delay) {
  (void)package_name;
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(delay));
  {
    std::lock_guard hold(refresh_mu_);
    refresh_due_.insert(due);
  }
  refresh_cv_.notify_one();
}

// One list run covers every start whose delay is over when the run begins; starts that come
// while it runs get the next one.
void VelmAgent::refresher() {
  std::unique_lock hold(refresh_mu_);
  for (;;) {
    refresh_cv_.wait(hold, [this] { return !refresh_due_.empty(); });
    const auto first = *refresh_due_.begin();
    if (std::chrono::steady_clock::now() < first) {
      // A start with an earlier due time can end this wait, so the first entry is read afresh
      // after each wake-up.
      refresh_cv_.wait_until(hold, first);
      continue;
    }
    // With due times 10.0, 10.2 and 11.0 and the clock at 10.3, the first two go and 11.0 stays
    // for a later run.
    refresh_due_.erase(refresh_due_.begin(),
                       refresh_due_.upper_bound(std::chrono::steady_clock::now()));
    // The lock is released for the listing, so that _delayed_write_containers can add a start
    // without waiting for crun.
    hold.unlock();
    write_all_velm_containers_to_tmp();
    hold.lock();
  }
}

}  // namespace velm
