// Plays the backend for one executor: listens at a millisecond-named socket, starts vodo-app as
// a test user, and exchanges whole or crafted frames with it.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scanner-bridge/common/bridge_frame.h"

namespace bridge_test {

// A real user of the sandbox.
struct Account {
  std::string name;
  std::string home;
  uid_t uid;
  gid_t gid;
};

// Makes the user (with useradd) unless it exists; home is created and owned by the user.
Account ensureUser(const std::string& name, const std::string& home);

// The sandbox's test user, made once for the whole test program.
const Account& bridgeUser();

// Installs the bridge's programs from the build tree into the sandbox's /usr.
void installBridge();

// How long a test waits for what must happen (a start, a reply, an exit): it bounds only a hang,
// the machine may be loaded. What must not happen is watched for much shorter times.
inline constexpr int kPatienceMs = 60000;

// Milliseconds since the epoch, the bridge's socket names.
std::string nowMs();

// Starts a program as the user with HOME and USER set and extra "NAME=value" entries.
pid_t startAs(const Account& user, const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});
// The exit status of a started process, or -1 if it did not end within ms.
int waitExit(pid_t pid, int ms);

class BridgePeer {
 public:
  // Listens at <dir>/<name>; dir defaults to /home/<user>/.vodo/ (made 0700 for the user).
  explicit BridgePeer(const Account& user, std::string dir = {}, std::string name = {});
  ~BridgePeer();

  const std::string& socketPath() const { return path_; }
  const std::string& stamp() const { return name_; }

  // Starts /usr/bin/vodo-app with -User, -AppName=test, -LogLevel=1 and this socket's stamp.
  void startExecutor(const std::vector<std::string>& extraEnv = {});
  void startExecutor(const std::vector<std::string>& args, const std::vector<std::string>& env);
  bool accept(int ms = kPatienceMs);
  pid_t pid() const { return pid_; }

  void send(const vodo::Message& message);
  void sendRaw(const QByteArray& bytes);
  std::optional<vodo::Message> reply(int ms = kPatienceMs);
  // Sends and expects one reply.
  vodo::Message call(const vodo::Message& message);
  // As call(), taking the reply off the descriptor itself with the descriptor that came with it
  // in *fd (-1 when none did; the caller closes it).
  vodo::Message callTakingFd(const vodo::Message& message, int* fd);
  // True when nothing arrives within ms.
  bool silent(int ms);
  // True when the executor closes the connection within ms.
  bool closed(int ms);
  int exitStatus(int ms = kPatienceMs);

 private:
  // A whole reply from the front of buffer_, if there is one.
  std::optional<vodo::Message> takeFrame();

  Account user_;
  std::string dir_, name_, path_;
  std::unique_ptr<QLocalServer> server_;
  QLocalSocket* socket_ = nullptr;
  QByteArray buffer_;
  pid_t pid_ = -1;
};

}  // namespace bridge_test
