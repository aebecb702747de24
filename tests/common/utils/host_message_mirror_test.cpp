// The mirror test against small servers on 127.0.0.1, in a network namespace of its own so the
// default ports 80 and 443 are ours to bind.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/host_message.h"

namespace velm {
namespace {

bool g_own_netns = false;

// A private network namespace with the loopback up: nothing here reaches another host.
class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      g_own_netns = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0) ::close(s);
  }
};
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// The client's time limit in these tests: well above what a local server needs, so that only
// the silent one runs into it.
constexpr std::chrono::milliseconds kTimeout{1000};

enum class Act { kAnswer, kClose, kSilent, kAnswerAndHold };

// One connection: reads the request head, then answers in pieces (and closes, or holds the
// connection open until the client closes it), closes, or stays silent.
class OneShotServer {
 public:
  OneShotServer(Act act, std::vector<std::string> pieces, int port = 0)
      : act_(act), pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error(std::string("server: ") + std::strerror(errno));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The bytes received, valid after the call under test has returned.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;  // the client never came
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[2048];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (act_ == Act::kAnswer || act_ == Act::kAnswerAndHold) {
      for (const auto& piece : pieces_) {
        ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (act_ == Act::kAnswerAndHold) {
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 60000);
      }
    } else if (act_ == Act::kSilent) {
      // Outlast the client's time limit, then give up.
      pollfd q{c, POLLIN, 0};
      ::poll(&q, 1, 3 * static_cast<int>(kTimeout.count()));
    }
    ::close(c);
  }

  Act act_;
  std::vector<std::string> pieces_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

struct Verdict {
  bool ok;
  std::string out;
};

Verdict check(const std::string& url) {
  ::testing::internal::CaptureStdout();
  bool ok = HostMessage::check_website_port_connectivity(url, kTimeout);
  return {ok, ::testing::internal::GetCapturedStdout()};
}

struct ServerCase {
  std::string name;
  std::string url;  // "{port}" stands for the server's port
  Act act;
  std::vector<std::string> pieces;
  bool ok;
  std::string line;  // "{url}" stands for the URL as printed
  std::string request;
};

class MirrorServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(MirrorServer, VerdictAndRequest) {
  const auto& c = GetParam();
  OneShotServer server(c.act, c.pieces);
  std::string url = fmt::format(fmt::runtime(c.url), fmt::arg("port", server.port()));
  Verdict v = check(url);
  std::string line = fmt::format(fmt::runtime(c.line), fmt::arg("url", url)) + "\n";
  EXPECT_EQ(v.ok, c.ok);
  if (c.line.back() == ' ') {
    EXPECT_EQ(v.out.rfind(line.substr(0, line.size() - 1), 0), 0u) << v.out;
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
  } else {
    EXPECT_EQ(v.out, line);
  }
  EXPECT_EQ(server.request(), c.request);
}

const std::string kHeadX = "HEAD /x/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kUrlX = "http://127.0.0.1:{port}/x/";

// A line ending in a blank is matched as a prefix (the rest is the system's error text).
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorServer,
    ::testing::Values(ServerCase{"ok200",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 200）",
                                 kHeadX},
                      ServerCase{"redirect301",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 301 Moved\r\n\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 301）",
                                 kHeadX},
                      ServerCase{"edge499",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.0 499 X\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 499）",
                                 kHeadX},
                      ServerCase{"edge199",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 199 X\r\n"},
                                 false,
                                 "源 {url} 返回非预期状态码 199",
                                 kHeadX},
                      ServerCase{"error500",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 500 Internal\r\n\r\n"},
                                 false,
                                 "源 {url} 返回非预期状态码 500",
                                 kHeadX},
                      ServerCase{"status_line_in_pieces",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTT", "P/1.1 2", "04 No Content", "\r\n\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 204）",
                                 kHeadX},
                      ServerCase{"no_line_end_then_close",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 404"},
                                 true,
                                 "源 {url} 响应正常（状态码 404）",
                                 kHeadX},
                      ServerCase{"long_answer_judged_by_its_start",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 302 Found\r\n" + std::string(3000, 'h')},
                                 true,
                                 "源 {url} 响应正常（状态码 302）",
                                 kHeadX},
                      ServerCase{"no_path_sends_slash",
                                 "http://127.0.0.1:{port}",
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 OK\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 200）",
                                 "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
                      ServerCase{"path_kept_query_dropped",
                                 "http://127.0.0.1:{port}/a%20b/c?q=1#f",
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 OK\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 200）",
                                 "HEAD /a%20b/c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
                      ServerCase{"upper_case_scheme_and_host",
                                 "HTTP://LocalHost:{port}/Deb",
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 OK\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 200）",
                                 "HEAD /Deb HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                      ServerCase{"user_without_password_kept",
                                 "http://anon@127.0.0.1:{port}/x/",
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 OK\r\n"},
                                 true,
                                 "源 {url} 响应正常（状态码 200）",
                                 kHeadX},
                      ServerCase{"closed_without_answer",
                                 kUrlX,
                                 Act::kClose,
                                 {},
                                 false,
                                 "[错误] 解析响应失败: ",
                                 kHeadX},
                      ServerCase{"two_blanks_before_code",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1  200 OK\r\n"},
                                 false,
                                 "[错误] 解析响应失败: ",
                                 kHeadX},
                      ServerCase{"code_not_a_number",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 OK 200\r\n"},
                                 false,
                                 "[错误] 解析响应失败: ",
                                 kHeadX},
                      ServerCase{"not_utf8",
                                 kUrlX,
                                 Act::kAnswer,
                                 {"HTTP/1.1 200 \xff\xfe\r\n"},
                                 false,
                                 "[错误] 解析响应失败: ",
                                 kHeadX},
                      ServerCase{"silence_times_out",
                                 kUrlX,
                                 Act::kSilent,
                                 {},
                                 false,
                                 "[超时] 连接源 {url} 超时",
                                 kHeadX}),
    [](const auto& row) { return row.param.name; });

// A server that keeps the connection open: the verdict comes once the status line is whole,
// whether CR LF or a lone LF ends it, never only at the time limit.
TEST(MirrorKeptOpen, VerdictAsSoonAsTheStatusLineIsWhole) {
  const std::chrono::seconds limit{30};
  for (const char* answer :
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\n", "HTTP/1.1 404 Not Found\nServer: x\n"}) {
    SCOPED_TRACE(answer);
    OneShotServer server(Act::kAnswerAndHold, {answer});
    const std::string url = fmt::format("http://127.0.0.1:{}/", server.port());
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    const bool ok = HostMessage::check_website_port_connectivity(url, limit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit / 2) << out;
  }
}

TEST(MirrorPassword, MaskedInEveryLine) {
  struct Row {
    Act act;
    std::vector<std::string> pieces;
  };
  for (const Row& row : {Row{Act::kAnswer, {"HTTP/1.1 200 OK\r\n"}},
                         Row{Act::kAnswer, {"HTTP/1.1 503 Busy\r\n"}}, Row{Act::kSilent, {}}}) {
    OneShotServer server(row.act, row.pieces);
    Verdict v = check(fmt::format("http://user:s3cret@127.0.0.1:{}/x/", server.port()));
    EXPECT_EQ(v.out.find("s3cret"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find(fmt::format("http://user:***@127.0.0.1:{}/x/", server.port())),
              std::string::npos)
        << v.out;
    // The credentials never go on the wire either: only the host names the server.
    EXPECT_EQ(server.request(), kHeadX);
  }
}

// A port nobody listens on: bound, then closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST(MirrorFailure, RefusedPort) {
  int port = closed_port();
  Verdict v = check(fmt::format("http://u:pw@127.0.0.1:{}/", port));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.out, fmt::format("[错误] 无法连接源 http://u:***@127.0.0.1:{}/: Connection refused\n",
                               port));
}

struct UrlCase {
  std::string name;
  std::string url;
  std::string line;  // a line ending in a blank is a prefix
};

class MirrorBadUrl : public ::testing::TestWithParam<UrlCase> {};

// None of these may reach the resolver or a socket: the host names could not be looked up here.
TEST_P(MirrorBadUrl, FailsWithItsLine) {
  // A name lookup must not leave the machine.
  if (!g_own_netns) GTEST_SKIP() << "needs a network namespace of its own (root)";
  const auto& c = GetParam();
  Verdict v = check(c.url);
  EXPECT_FALSE(v.ok);
  if (c.line.back() == ' ') {
    EXPECT_EQ(v.out.rfind(c.line, 0), 0u) << v.out;
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
  } else {
    EXPECT_EQ(v.out, c.line + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorBadUrl,
    ::testing::Values(
        UrlCase{"port_out_of_range", "http://mirror.invalid:99999/", "[错误] 解析响应失败: "},
        UrlCase{"port_not_a_number", "http://mirror.invalid:8o/", "[错误] 解析响应失败: "},
        UrlCase{"negative_port", "http://mirror.invalid:-1/", "[错误] 解析响应失败: "},
        UrlCase{"unresolvable", "http://u:topsecret@mirror.invalid/debian",
                "[错误] 无法连接源 http://u:***@mirror.invalid/debian: "},
        UrlCase{"no_host", "http:///debian", "[错误] 无法连接源 http:///debian: "}),
    [](const auto& row) { return row.param.name; });

class MirrorDefaultPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_own_netns) GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
};

TEST_F(MirrorDefaultPort, HttpUses80AndPortZeroCountsAsNone) {
  for (const std::string url : {"http://127.0.0.1/x/", "http://127.0.0.1:0/x/"}) {
    OneShotServer server(Act::kAnswer, {"HTTP/1.1 200 OK\r\n"}, 80);
    Verdict v = check(url);
    EXPECT_TRUE(v.ok) << v.out;
    EXPECT_EQ(server.request(), kHeadX);
  }
}

TEST_F(MirrorDefaultPort, OtherSchemesUse443WithThePlainRequest) {
  for (const std::string url : {"https://127.0.0.1/x/", "ftp://127.0.0.1/x/", "//127.0.0.1/x/"}) {
    OneShotServer server(Act::kAnswer, {"HTTP/1.1 400 Bad Request\r\n"}, 443);
    Verdict v = check(url);
    EXPECT_TRUE(v.ok) << v.out;
    EXPECT_EQ(v.out, "源 " + url + " 响应正常（状态码 400）\n");
    EXPECT_EQ(server.request(), kHeadX);
  }
}

TEST_F(MirrorDefaultPort, ExplicitPortIsNotInTheHostLine) {
  OneShotServer server(Act::kAnswer, {"HTTP/1.1 200 OK\r\n"}, 8080);
  Verdict v = check("http://127.0.0.1:8080/x/");
  EXPECT_TRUE(v.ok) << v.out;
  EXPECT_EQ(server.request(), kHeadX);
}

}  // namespace
}  // namespace velm
