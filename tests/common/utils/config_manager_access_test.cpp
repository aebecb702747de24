// Record files that other users can reach: their locks, links at their names, temporaries that
// killed writers left, and a full disk. Root writes; another user (nobody) plants and holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "common/json/json.h"
#include "common/utils/config_manager.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t kNobody = 65534;

// A child process running as nobody: `plant` runs, then the child holds what it opened until it
// is killed. The parent waits until `plant` is done.
class Intruder {
 public:
  explicit Intruder(const std::function<void()>& plant) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      plant();
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Intruder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Runs `write` in a child process and says whether it finished, without an error, within a few
// seconds; a child that hangs is killed.
bool finishes_at_once(const std::function<void()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      write();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < 1000; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

class RecordAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    ASSERT_EQ(::geteuid(), 0u);
    fs::create_directories(kPrivate);
    fs::permissions(kPrivate, fs::perms(0755));
  }
  void TearDown() override {
    fs::remove_all(kPrivate);
    // Only the records of these rows and what writers leave beside them: the checkout and the
    // build tree may be bound below the sandbox's /tmp.
    for (const auto& e : fs::directory_iterator("/tmp")) {
      const std::string name = e.path().filename().string();
      for (const char* ours : {"velm-running-containers.json", "r.json"}) {
        if (name.starts_with(ours) || name.starts_with(std::string(".") + ours)) {
          fs::remove_all(e.path());
          break;
        }
      }
    }
  }
  const std::string kShared = "/tmp/velm-running-containers.json";
  const std::string kPrivate = "/etc/velm-records";
};

TEST_F(RecordAccess, AnotherUserNeitherBlocksNorRedirectsALock) {
  struct Row {
    const char* name;
    std::function<void()> plant;  // run as nobody, in /tmp
  };
  const std::string old_lock = kShared + ".lock";
  const Row rows[] = {
      {"holds the old lock name",
       [&] {
         int fd = ::open(old_lock.c_str(), O_RDWR | O_CREAT, 0666);
         if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(4);
       }},
      {"plants a link at the lock name",
       [&] {
         if (::symlink("/etc/velm-records/victim", old_lock.c_str()) != 0) ::_exit(4);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(old_lock);
    Intruder intruder(row.plant);
    ASSERT_TRUE(intruder.ok());
    EXPECT_TRUE(finishes_at_once([&] {
      ConfigManager::write_config_json(kShared, json_loads(R"([{"name": "a"}])"));
      ConfigManager::set_config_json(kPrivate + "/r.json", "k", 1);
    }));
    EXPECT_EQ(read_file(kShared), "[\n    {\n        \"name\": \"a\"\n    }\n]");
    EXPECT_FALSE(fs::exists(kPrivate + "/victim"));
  }
  // The lock root used is root's alone.
  struct stat dir {};
  ASSERT_EQ(::stat("/run/velm/locks", &dir), 0);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  int locks = 0;
  for (const auto& e : fs::directory_iterator("/run/velm/locks")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600) << e.path();
    ++locks;
  }
  EXPECT_EQ(locks, 1) << "one lock for one record";
}

TEST_F(RecordAccess, LinksAtTheRecordsName) {
  // Where only root writes, a link is written through: the file it names gets the update.
  write_file(kPrivate + "/real/r.json", R"({"old": 1})");
  fs::create_symlink("real/r.json", kPrivate + "/link.json");
  fs::create_symlink(kPrivate + "/link.json", kPrivate + "/link2.json");  // a chain of two
  ConfigManager::set_config_json(kPrivate + "/link2.json", "new", 2);
  EXPECT_TRUE(fs::is_symlink(kPrivate + "/link.json"));
  EXPECT_TRUE(fs::is_symlink(kPrivate + "/link2.json"));
  EXPECT_EQ(ConfigManager::get_config_keys(kPrivate + "/real/r.json"),
            (std::vector<std::string>{"old", "new"}));

  // Where others write, a link at the name is never followed, for writing or reading.
  write_file(kPrivate + "/secret.json", R"({"secret": 1})");
  fs::create_symlink(kPrivate + "/secret.json", kShared);
  test::MemoryLog log;
  EXPECT_THROW(ConfigManager::set_config_json(kShared, "k", 1, &log), ConfigFileError);
  EXPECT_THROW(ConfigManager::write_config_json(kShared, Json::array(), &log), ConfigFileError);
  EXPECT_THROW(ConfigManager::get_config_json(kShared), ConfigFileError);
  EXPECT_EQ(log.errors().size(), 2u);
  EXPECT_TRUE(fs::is_symlink(kShared));
  EXPECT_EQ(read_file(kPrivate + "/secret.json"), R"({"secret": 1})");
}

// Writers through a link and through the real name share one lock: nothing is lost.
TEST_F(RecordAccess, WritersThroughALinkAndTheRealNameLoseNothing) {
  const std::string real = kPrivate + "/install.json";
  const std::string link = kPrivate + "/alias.json";
  const std::string dotted = kPrivate + "/../velm-records/./install.json";
  fs::create_symlink("install.json", link);
  constexpr int kWriters = 8, kKeys = 50;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string& path = w % 3 == 0 ? real : w % 3 == 1 ? link : dotted;
      for (int k = 0; k < kKeys; ++k) {
        ConfigManager::set_config_json(path, "w" + std::to_string(w) + "-" + std::to_string(k), k);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ConfigManager::get_config_keys(real)->size(), std::size_t{kWriters * kKeys});
}

TEST_F(RecordAccess, TemporariesOfKilledWritersGoThoseBeingWrittenStay) {
  struct Row {
    const char* name;
    std::string dir;
  };
  const Row rows[] = {{"shared directory", "/tmp"}, {"private directory", kPrivate}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string record = row.dir + "/r.json";
    const std::string stale = row.dir + "/.r.json.1f2e3d4c5b";
    const std::string live = row.dir + "/.r.json.abc0";
    const std::string other = row.dir + "/.r.json.not-ours";
    write_file(stale, "half a reco");
    write_file(live, "being writ");
    write_file(other, "x");
    // A writer still at work holds its temporary locked.
    Intruder writer([&] {
      int fd = ::open(live.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(4);
    });
    ASSERT_TRUE(writer.ok());
    ConfigManager::set_config_json(record, "k", 1);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
  }
  // A writer killed while its temporary stands (stopped until one does, then killed): the next
  // writer clears up after it.
  const std::string record = kPrivate + "/killed.json";
  const auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(kPrivate)) {
      n += e.path().filename().string().starts_with(".killed.json.");
    }
    return n;
  };
  Json big = Json::object();
  for (int i = 0; i < 64; ++i) big[std::to_string(i)] = std::string(1 << 16, 'x');
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ConfigManager::write_config_json(record, big);
  }
  for (int i = 0; i < 20000; ++i) {
    ::kill(pid, SIGSTOP);
    ::waitpid(pid, nullptr, WUNTRACED);
    if (leftovers() > 0) break;
    ::kill(pid, SIGCONT);
    ::usleep(200);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(leftovers(), 0) << "the writer was never caught mid-write";
  ConfigManager::set_config_json(record, "after", true);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(RecordAccess, AFullDiskNamesTheWholePath) {
  const std::string small = kPrivate + "/small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  write_file(small + "/r.json", R"({"a": 1})");
  try {
    ConfigManager::set_config_json(small + "/r.json", "big", std::string(1 << 20, 'x'));
    ADD_FAILURE() << "the write fitted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find(small + "/r.json"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(small + "/r.json"), R"({"a": 1})");
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velm
