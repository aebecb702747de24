/*
 * Runs the job service in a process of its own and watches it from outside, through its bus
 * signals and its log. A JobClient subscribes first and calls afterwards, while its loop thread
 * appends signals to a list guarded by a mutex, on which until_final waits. The log helpers work
 * from a byte offset: a caller takes log_size before a job and later reads the messages past it.
 * Of the two fresh-process cases at the end, one is the service and the other a client under
 * another user, whose printed lines job_as parses back into signals.
 */
#include "job_service_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bus/velmdbus/velm_dbus.h"
#include "common/process/run.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::test {
using namespace std::chrono_literals;

JobClient::JobClient(const std::string& member)
    : conn_(dbus::Connection::open(dbus::Connection::system_bus_address())) {
  const bool with_progress = member != "removeStatusChanged";
  conn_->subscribe(
      {"", VelmDbus::OBJECT_PATH, VelmDbus::INTERFACE, member},
      [this, with_progress](const dbus::Message& m) {
        std::lock_guard lock(mu_);
        // Shifts the last two arguments: with progress, (name, 45, 1, text) has its status at 2
        // and its text at 3; a removal's (name, 1, text) has them at 1 and 2.
        const std::size_t i = with_progress ? 1 : 0;
        signals_.push_back({m.args.at(0).as_string(), with_progress ? m.args.at(1).as_int32() : 0,
                            m.args.at(i + 1).as_int32(), m.args.at(i + 2).as_string(),
                            std::chrono::steady_clock::now()});
        cv_.notify_all();
      });
  // Started last, once the subscription is in place and the members the handler uses are
  // constructed.
  loop_ = std::thread([this] { conn_->run(); });
}

JobClient::~JobClient() {
  // Stop must precede the join, which waits for run() to return. The join in turn keeps the
  // handler from touching the mutex and list after they are destroyed.
  conn_->stop();
  loop_.join();
}

int JobClient::call(const std::string& method, const std::vector<std::string>& args) {
  std::vector<dbus::Value> values(args.begin(), args.end());
  auto reply = conn_->call(VelmDbus::BUS_NAME, VelmDbus::OBJECT_PATH, VelmDbus::INTERFACE, method,
                           values, 30000);
  return reply.at(0).as_int32();
}

std::vector<JobSignal> JobClient::until_final(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate scans the whole list, so a final signal that arrived before this call ends the
  // wait at once.
  const bool done = cv_.wait_for(lock, timeout, [&] {
    for (const auto& s : signals_) {
      if (s.status != 1) return true;
    }
    return false;
  });
  // A timeout does not throw: the signals gathered so far are still returned, perhaps none, so
  // callers check for empty before using front() or back().
  EXPECT_TRUE(done) << "no final signal within " << timeout.count() << " s";
  std::vector<JobSignal> out;
  for (const auto& s : signals_) {
    out.push_back(s);
    // Later signals stay in the list, where all() shows them; comparing the two sizes reveals a
    // signal after the final one.
    if (s.status != 1) break;
  }
  return out;
}

std::vector<JobSignal> JobClient::all() {
  std::lock_guard lock(mu_);
  return signals_;
}

ServiceProcess::ServiceProcess(int heartbeat_ms, const std::vector<std::string>& prefix)
    : ServiceUnderTest("serve", {std::to_string(heartbeat_ms)}, VelmDbus::BUS_NAME, prefix) {}

void install_service_files() {
  const fs::path src = source_dir() / "tools/velm-service";
  fs::create_directories("/usr/share/dbus-1/system.d");
  fs::create_directories("/usr/share/polkit-1/actions");
  fs::copy_file(src / "org.orvet.velm.conf", "/usr/share/dbus-1/system.d/org.orvet.velm.conf",
                fs::copy_options::overwrite_existing);
  fs::copy_file(src / "org.orvet.velm.policy", "/usr/share/polkit-1/actions/org.orvet.velm.policy",
                fs::copy_options::overwrite_existing);
}

namespace {

// The service runs "velm" from the PATH: /usr/bin/velm, a fresh file each time.
void write_velm(const std::string& script) {
  const fs::path path = "/usr/bin/velm";
  std::error_code ec;
  // The error code absorbs a missing file. Removing first gives the new script its own inode, so a
  // shell still reading the former one does not see its text change.
  fs::remove(path, ec);
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

void write_front_end(const std::string& body) {
  // The shell's printf repeats its format for each word, so "velm -b e7u1" prints [-b][e7u1]. The
  // exit status is that of the body's last command.
  write_velm("#!/bin/sh\nprintf '[%s]' \"$@\"; echo\n" + body + "\n");
}

void use_real_front_end(const std::string& velm) {
  // Because of exec, the process the service started becomes the binary itself, so its exit code
  // or killing signal reaches the service directly. The path goes in unquoted and must hold no
  // spaces or shell characters.
  write_velm("#!/bin/sh\nexec " + velm + " \"$@\"\n");
}

std::size_t log_size() {
  std::error_code ec;
  const auto size = fs::file_size(VelmDbus::SERVICE_LOG, ec);
  // A log that does not exist yet counts as empty, so a later read from this offset starts at its
  // beginning.
  return ec ? 0 : static_cast<std::size_t>(size);
}

std::string log_since(std::size_t offset) {
  std::string all;
  try {
    all = read_file(VelmDbus::SERVICE_LOG);
  } catch (...) {
    return {};
  }
  return offset < all.size() ? all.substr(offset) : std::string();
}

std::vector<std::string> messages_since(std::size_t offset) {
  std::istringstream in(log_since(offset));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::size_t at = std::string::npos;
    for (const char* level : {" - INFO - ", " - ERROR - ", " - WARNING - "}) {
      // The earliest marker wins, and npos, being the largest value, drops out of the minimum. A
      // message that quotes another log line with its own " - INFO - " is therefore still cut at
      // the outer level.
      at = std::min(at, line.find(level));
    }
    if (at == std::string::npos) {
      // A line without a level belongs to the record above it; one that comes before the first
      // record is dropped.
      if (!out.empty()) out.back() += "\n" + line;
      continue;
    }
    // Skips the leading " - ", leaving for example "INFO - Resetting build state."
    out.push_back(line.substr(at + 3));
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

std::vector<std::string> messages_through(std::size_t offset, const std::string& last) {
  auto messages = messages_since(offset);
  for (int i = 0; i < 250 && count_of(messages, last) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    messages = messages_since(offset);
  }
  return messages;
}

void expect_in_order(const std::vector<std::string>& messages,
                     const std::vector<std::string>& texts) {
  auto at = messages.begin();
  for (const auto& text : texts) {
    // The search resumes from the last match, so unrelated messages may stand between the expected
    // ones.
    at = std::find(at, messages.end(), text);
    if (at == messages.end()) {
      ADD_FAILURE() << "missing or out of order: " << text;
      return;
    }
  }
}

JobAs job_as(const std::string& user, const std::string& member, const std::string& method,
             const std::vector<std::string>& args) {
  std::vector<std::string> words{user, member, method};
  words.insert(words.end(), args.begin(), args.end());
  const process::RunResult run = run_fresh("job_as", words);
  JobAs out;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("answer ")) out.answer = line.substr(7);
    if (!line.starts_with("signal ")) continue;
    std::vector<std::string> f;
    std::size_t from = 7;
    // Only the first three bars separate fields; the rest of the line is the error text, which may
    // hold bars itself. "signal e7u1|45|1|" gives e7u1, 45, 1 and an empty text.
    for (int i = 0; i < 3; ++i) {
      const std::size_t bar = line.find('|', from);
      f.push_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    // The time is that of parsing, after the client process has ended, not that of the signal's
    // arrival.
    out.signals.push_back({f[0], std::stoi(f[1]), std::stoi(f[2]), line.substr(from),
                           std::chrono::steady_clock::now()});
  }
  EXPECT_FALSE(out.answer.empty()) << run.output;
  return out;
}

void wait_idle(const ServiceProcess& service, std::size_t idle) {
  for (int i = 0; i < 150 && service.threads() != idle; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service.threads(), idle) << "a job's thread is left";
}

std::string describe(const std::vector<JobSignal>& signals) {
  std::string out;
  for (const auto& s : signals) {
    out += "(" + s.name + ", " + std::to_string(s.progress) + ", " + std::to_string(s.status) +
           ", " + s.error_info + ") ";
  }
  return out;
}

}  // namespace velm::test

VELM_FRESH_CASE(serve) {
  auto* service = new velm::VelmDbus(std::chrono::milliseconds(std::stoi(args.at(0))));
  service->run();
  ::_exit(1);
}

// args: user, signal member, method, its arguments. Becomes the user, then calls and listens on
// one connection, as a desktop client does.
VELM_FRESH_CASE(job_as) {
  const passwd* pw = ::getpwnam(args.at(0).c_str());
  // The uid goes last, since giving up root also gives up the right to set groups. On failure the
  // line printed has no "answer " prefix, so job_as fails the test and shows it.
  if (pw == nullptr || ::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
      ::setuid(pw->pw_uid) != 0) {
    std::printf("cannot become %s\n", args.at(0).c_str());
    return 2;
  }
  ::prctl(PR_SET_DUMPABLE, 1);  // the leak checker at exit traces the process's own threads
  // Connects only after the switch, so the bus sees the new user's credentials.
  velm::test::JobClient client(args.at(1));
  int reply = 0;
  try {
    reply = client.call(args.at(2), std::vector<std::string>(args.begin() + 3, args.end()));
  } catch (const velm::dbus::Error& e) {
    std::printf("answer %s\n", e.name().c_str());
    return 0;
  }
  std::printf("answer %d\n", reply);
  // Only a reply of 1 means a job was started; after another answer no final signal would come and
  // the wait would run to its timeout.
  if (reply != 1) return 0;
  for (const auto& s : client.until_final()) {
    std::string error = s.error_info;
    // The parent reads one signal per line, so newlines in the error text become spaces.
    for (std::size_t at; (at = error.find('\n')) != std::string::npos;) error.replace(at, 1, " ");
    std::printf("signal %s|%d|%d|%s\n", s.name.c_str(), s.progress, s.status, error.c_str());
  }
  return 0;
}
