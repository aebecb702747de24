/*
 * Plays the server side for one vodo-app process, so that a test can speak the bridge's protocol
 * to it directly. The constructor listens first, startExecutor then launches the program as the
 * test user, with the socket's name as its -Timestamp by default, and accept takes the connection
 * that frames travel over. Received bytes gather in buffer_, which reply, callTakingFd and closed
 * append to and takeFrame consumes, so a partial frame or an early second one survives from one
 * call to the next.
 */
#include "bridge_peer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "scanner-bridge/common/fd_passing.h"
#include "support/support.h"

namespace bridge_test {

using vodo::Message;

Account ensureUser(const std::string& name, const std::string& home) {
  if (!getpwnam(name.c_str())) {
    // -M leaves the home to the code below, which sets it up the same way for new and existing
    // accounts.
    auto [rc, out] = velm::test::sh("useradd -M -d '" + home + "' -s /bin/sh '" + name + "'");
    if (rc != 0) throw std::runtime_error("useradd failed: " + out);
  }
  const struct passwd* pw = getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("no user " + name);
  Account a{name, pw->pw_dir, pw->pw_uid, pw->pw_gid};
  // The result is ignored because the directory may already exist; if it could not be made, the
  // chown after it fails and throws.
  mkdir(a.home.c_str(), 0755);
  if (chown(a.home.c_str(), a.uid, a.gid) != 0) throw std::runtime_error("chown home failed");
  return a;
}

void installBridge() {
  // The install overwrites programs under /usr, so it must not run on a real system.
  if (!velm::test::in_sandbox()) throw std::logic_error("installBridge runs only in the sandbox");
  auto [rc, out] = velm::test::sh("cmake --install '" + velm::test::binary_dir().string() +
                                  "' --component scanner-bridge --prefix /usr");
  if (rc != 0) throw std::runtime_error("installing the bridge failed: " + out);
}

std::string nowMs() {
  using namespace std::chrono;
  return std::to_string(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

pid_t startAs(const Account& user, const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
  std::vector<std::string> envs = {"HOME=" + user.home, "USER=" + user.name,
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // The child's environment is built from nothing, so sanitizer settings reach it only by being
  // copied here.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // argv and envp hold pointers into program, args and envs, so none of these may change before
  // execve. Building them ahead of the fork leaves the child with little more than system calls.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid go first, since after setuid the process may no longer change them. Exit
    // status 126 means the identity or directory could not be set, 127 that execve failed; _exit
    // keeps the child from running the test program's exit handlers.
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    if (chdir(user.home.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Polls every 5 ms and reaps the process. Death by a signal gives 128 plus its number, so SIGKILL
// (9) gives 137; -2 means waitpid failed, for instance because an earlier call had already reaped
// the process.
int waitExit(pid_t pid, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

BridgePeer::BridgePeer(const Account& user, std::string dir, std::string name)
    : user_(user), dir_(std::move(dir)), name_(std::move(name)) {
  if (dir_.empty()) {
    dir_ = user.home + "/.vodo/";
    mkdir(dir_.c_str(), 0700);
    // The executor runs as the user and could not enter a 0700 directory that belongs to another
    // account.
    if (chown(dir_.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown .vodo");
  }
  if (name_.empty()) name_ = nowMs();
  // Nothing is put between the two parts, so a dir passed in must end with a slash, as the default
  // does.
  path_ = dir_ + name_;
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(QString::fromStdString(path_))) {
    throw std::runtime_error("listen " + path_ + ": " + server_->errorString().toStdString());
  }
  // Connecting to a Unix socket needs write permission on it, which the user gets by owning it.
  if (chown(path_.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown socket");
}

BridgePeer::~BridgePeer() {
  if (pid_ > 0 && waitExit(pid_, 0) == -1) {
    kill(pid_, SIGKILL);
    waitExit(pid_, 5000);
  }
  // The socket is a child of server_, which deletes it, so it has to be aborted before the server
  // is reset.
  if (socket_) socket_->abort();
  server_.reset();
  unlink(path_.c_str());
}

void BridgePeer::startExecutor(const std::vector<std::string>& extraEnv) {
  startExecutor({"-User=" + user_.name, "-AppName=test", "-LogLevel=1", "-Timestamp=" + name_},
                extraEnv);
}

void BridgePeer::startExecutor(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
  pid_ = startAs(user_, "/usr/bin/vodo-app", args, env);
}

bool BridgePeer::accept(int ms) {
  if (!server_->waitForNewConnection(ms)) return false;
  socket_ = server_->nextPendingConnection();
  return socket_ != nullptr;
}

void BridgePeer::send(const Message& message) { sendRaw(vodo::encodeFrame(message)); }

void BridgePeer::sendRaw(const QByteArray& bytes) {
  ASSERT_NE(socket_, nullptr);
  socket_->write(bytes);
  while (socket_->bytesToWrite() > 0 && socket_->waitForBytesWritten(kPatienceMs)) {
  }
}

// Returns nothing, and consumes nothing, until the frame is whole: a body length of 20 needs
// kFrameHeaderSize + 20 bytes in buffer_.
std::optional<Message> BridgePeer::takeFrame() {
  if (buffer_.size() < vodo::kFrameHeaderSize) return std::nullopt;
  const qint64 length = vodo::frameBodyLength(buffer_.constData());
  if (length < 0) throw std::runtime_error("bad reply length");
  if (buffer_.size() < vodo::kFrameHeaderSize + length) return std::nullopt;
  Message m;
  const bool ok = vodo::decodeFrameBody(buffer_.mid(8, length), &m);
  // Removed before the decoding result is judged, so a frame that does not decode is not met again
  // by the next call.
  buffer_.remove(0, static_cast<int>(vodo::kFrameHeaderSize + length));
  if (!ok) throw std::runtime_error("reply does not decode");
  return m;
}

std::optional<Message> BridgePeer::reply(int ms) {
  if (!socket_) return std::nullopt;
  QElapsedTimer t;
  t.start();
  for (;;) {
    // Reading comes before the checks of time and connection, so a reply sent just before the
    // executor hung up is still returned.
    buffer_ += socket_->readAll();
    if (auto m = takeFrame()) return m;
    const qint64 left = ms - t.elapsed();
    if (left <= 0 || socket_->state() != QLocalSocket::ConnectedState) return std::nullopt;
    socket_->waitForReadyRead(static_cast<int>(left));
  }
}

Message BridgePeer::call(const Message& message) {
  send(message);
  auto r = reply();
  EXPECT_TRUE(r.has_value()) << "no reply to "
                             << message.value("B_FUNC_NAME").toString().toStdString();
  return r.value_or(Message{});
}

Message BridgePeer::callTakingFd(const Message& message, int* fd) {
  *fd = -1;
  send(message);
  // A failed assertion in sendRaw leaves only sendRaw, so a null socket gets this far.
  if (!socket_) return {};
  // Qt reads only when waited on, so nothing of the reply is in its buffer yet.
  buffer_ += socket_->readAll();
  // From here the descriptor is read directly, because an ordinary read by Qt would lose a file
  // descriptor sent along with the bytes.
  const int socketFd = static_cast<int>(socket_->socketDescriptor());
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (auto m = takeFrame()) return *m;
    struct pollfd pfd = {socketFd, POLLIN, 0};
    const qint64 left = kPatienceMs - t.elapsed();
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char data[65536];
    const ssize_t n = vodo::receiveKeepingFd(socketFd, data, sizeof data, fd);
    if (n <= 0) break;
    buffer_.append(data, static_cast<int>(n));
  }
  ADD_FAILURE() << "no reply to " << message.value("B_FUNC_NAME").toString().toStdString();
  return {};
}

// Bytes left over from earlier reads count as noise too. A connection that closes without sending
// anything counts as silent.
bool BridgePeer::silent(int ms) {
  if (!socket_) return true;
  if (!buffer_.isEmpty() || socket_->bytesAvailable() > 0) return false;
  return !socket_->waitForReadyRead(ms) && socket_->bytesAvailable() == 0;
}

bool BridgePeer::closed(int ms) {
  if (!socket_) return true;
  QElapsedTimer t;
  t.start();
  while (socket_->state() == QLocalSocket::ConnectedState && t.elapsed() < ms) {
    socket_->waitForReadyRead(50);
    // What arrives before the close is kept, so reply can still return it afterwards.
    buffer_ += socket_->readAll();
  }
  return socket_->state() != QLocalSocket::ConnectedState;
}

int BridgePeer::exitStatus(int ms) { return waitExit(pid_, ms); }

}  // namespace bridge_test
