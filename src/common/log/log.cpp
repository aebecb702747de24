#include "common/log/log.h"

#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/log/sinks.h"

namespace velm {
namespace {

namespace fs = std::filesystem;

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// An output shared by several Log objects keeps the lowest threshold any of them asked for, so
// each record still appears where one of them would have written it, and only once.
void lower_level(spdlog::sinks::sink& sink, spdlog::level::level_enum level) {
  if (sink.level() > level) sink.set_level(level);
}

std::atomic<bool> g_show_details{false};
// Set while this thread writes a detail record: the outputs are called on the writing thread.
thread_local bool t_detail = false;

// Standard error, without the detail records unless they were asked for.
class ConsoleSink final : public spdlog::sinks::stderr_sink_mt {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (t_detail && !g_show_details.load(std::memory_order_relaxed)) return;
    spdlog::sinks::stderr_sink_mt::log(msg);
  }
};

// The process-wide logger and its outputs. The logger's only sink is a fan-out whose lock
// also guards the list of outputs, so a Log made while other threads log is safe.
struct ProcessLog {
  std::mutex mutex;  // construction-time changes to `console` and `files`
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("velm", outputs);
  std::shared_ptr<spdlog::sinks::sink> console;
  std::map<fs::path, std::shared_ptr<spdlog::sinks::sink>> files;

  ProcessLog() {
    outputs->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

// Never destroyed: records logged from other static destructors still have somewhere to go.
ProcessLog& process_log() {
  static ProcessLog* log = new ProcessLog();
  return *log;
}

// One key per file, however the path is spelt.
fs::path file_key(const fs::path& file) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) key = fs::absolute(file, ec).lexically_normal();
  return key;
}

// Missing directories are made 0755 whatever the umask: a log directory that others could write
// would let them put a link at a log's name, which root then appends to.
void make_parent(const std::string& file) {
  const std::string invalid = "Invalid log path: " + file;
  if (file.find('\0') != std::string::npos) throw std::runtime_error(invalid);
  try {
    fs::path parent = fs::path(file).parent_path();
    if (parent.empty()) return;  // a bare name lives in the working directory
    std::error_code ec;
    bool exists = fs::exists(parent, ec);
    if (ec) throw std::runtime_error(invalid);
    if (exists) return;
    std::vector<fs::path> missing;
    for (fs::path p = fs::absolute(parent); !fs::exists(p, ec); p = p.parent_path()) {
      if (ec || p == p.parent_path()) throw std::runtime_error(invalid);
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error(invalid);
    }
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception&) {
    throw std::runtime_error(invalid);
  }
}

void emit(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view msg) {
  // The message is passed as data, never as a format template.
  logger.log(spdlog::source_loc{}, level, spdlog::string_view_t(msg.data(), msg.size()));
}

}  // namespace

Log::Log(const std::string& file, LogLevel level) {
  ProcessLog& process = process_log();
  const auto lvl = to_spdlog(level);
  std::lock_guard lock(process.mutex);
  logger = process.logger;
  logger->set_level(lvl);

  if (!process.console) {
    process.console = std::make_shared<ConsoleSink>();
    process.console->set_formatter(logsinks::process_formatter());
    process.console->set_level(lvl);
    process.outputs->add_sink(process.console);
  } else {
    lower_level(*process.console, lvl);
  }

  make_parent(file);

  const fs::path key = file_key(file);
  if (auto it = process.files.find(key); it != process.files.end()) {
    lower_level(*it->second, lvl);
    return;
  }
  auto sink = std::make_shared<logsinks::AppendFileSink>(
      file, logsinks::AppendFileSink::Links::Follow, logsinks::Access::System);
  sink->set_formatter(logsinks::process_formatter());
  sink->set_level(lvl);
  process.files.emplace(key, sink);
  process.outputs->add_sink(sink);
}

void Log::info(std::string_view msg) { emit(*logger, spdlog::level::info, msg); }
void Log::warning(std::string_view msg) { emit(*logger, spdlog::level::warn, msg); }
void Log::error(std::string_view msg) { emit(*logger, spdlog::level::err, msg); }
void Log::detail(std::string_view msg) {
  struct Marked {
    Marked() { t_detail = true; }
    ~Marked() { t_detail = false; }
  } marked;
  emit(*logger, spdlog::level::info, msg);
}
void Log::show_details(bool on) { g_show_details = on; }
bool Log::info_enabled() const { return logger->should_log(spdlog::level::info); }

void Log::prepare(const std::string& file) {
  make_parent(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        logsinks::log_mode(logsinks::Access::System));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file);
  logsinks::keep_access(fd, logsinks::Access::System);
  ::close(fd);
}

namespace {

// Per-path loggers of FixedLog, each with its one writer; entries are never removed.
struct FixedLogs {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>> _handlers;
  std::map<std::string, std::shared_ptr<logsinks::AppendFileSink>> writers;
};

FixedLogs& fixed_logs() {
  static FixedLogs* logs = new FixedLogs();
  return *logs;
}

}  // namespace

FixedLog::FixedLog(const std::string& file_path) : FixedLog(file_path, -1) {}

FixedLog::FixedLog(const std::string& file_path, int fd) {
  FixedLogs& logs = fixed_logs();
  std::lock_guard lock(logs.mutex);
  if (auto it = logs._handlers.find(file_path); it != logs._handlers.end()) {
    // A file opened anew at the path (the old one moved away) is the one written from now on.
    if (fd >= 0) logs.writers.at(file_path)->take_over(fd);
    logger = it->second;
    return;
  }
  // Opened before anything is registered, so a failed path is tried afresh next time.
  auto sink =
      fd >= 0 ? std::make_shared<logsinks::AppendFileSink>(fd, file_path, logsinks::Access::Private)
              : std::make_shared<logsinks::AppendFileSink>(
                    file_path, logsinks::AppendFileSink::Links::Refuse, logsinks::Access::Private);
  sink->set_formatter(logsinks::fixed_formatter());
  logger = std::make_shared<spdlog::logger>(file_path, sink);
  logger->set_level(spdlog::level::info);
  logs._handlers.emplace(file_path, logger);
  logs.writers.emplace(file_path, std::move(sink));
}

void FixedLog::info(std::string_view msg) { emit(*logger, spdlog::level::info, msg); }
void FixedLog::error(std::string_view msg) { emit(*logger, spdlog::level::err, msg); }

}  // namespace velm
