// The mirror connectivity test: one HEAD request over plain TCP, judged by its status code.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs/fd.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/utils/host_message.h"

namespace velm {

namespace {

constexpr std::size_t kMaxAnswer = 1024;

// The pieces of a URL the test needs, split the way the generic URL syntax does.
struct MirrorUrl {
  std::string text;  // the caller's text without tab, CR and LF, the password masked
  std::string scheme;
  std::string host;  // lower-cased, without user information and port
  std::optional<long> port;
  std::string path;
};

// A bad port or bad bytes in the answer: reported as a parse failure.
struct ParseFailure {
  std::string what;
};
// The time limit ran out while connecting, sending or receiving.
struct TimedOut {};
// Any other system or network error, with its description.
struct NetError {
  std::string what;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

MirrorUrl split_url(const std::string& url) {
  // Tab, CR and LF never belong to a URL; left in, they would split the request's lines.
  std::string clean;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  MirrorUrl out;
  std::string rest = clean;
  std::size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool all = true;
    for (std::size_t i = 0; i < colon; ++i) all = all && is_scheme_char(rest[i]);
    if (all) {
      out.scheme = text::lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  std::size_t netloc_begin = clean.size() - rest.size();
  std::string netloc;
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    netloc = rest.substr(2, end - 2);
    netloc_begin += 2;
    rest = rest.substr(end);
  }
  out.path = rest.substr(0, rest.find_first_of("?#"));

  // User information never reaches a printed line with its password.
  out.text = clean;
  std::size_t at = netloc.rfind('@');
  std::string hostport = netloc;
  if (at != std::string::npos) {
    std::string userinfo = netloc.substr(0, at);
    std::size_t pw = userinfo.find(':');
    if (pw != std::string::npos && pw + 1 < userinfo.size()) {
      out.text.replace(netloc_begin + pw + 1, userinfo.size() - pw - 1, "***");
    }
    hostport = netloc.substr(at + 1);
  }

  std::string port_text;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    out.host =
        text::lower(hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    if (close != std::string::npos) {
      std::string after = hostport.substr(close + 1);
      if (!after.empty() && after[0] == ':') port_text = after.substr(1);
    }
  } else {
    std::size_t c = hostport.find(':');
    out.host = text::lower(hostport.substr(0, c));
    if (c != std::string::npos) port_text = hostport.substr(c + 1);
  }
  if (!port_text.empty()) {
    bool digits = port_text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits)
      throw ParseFailure{"port could not be cast to integer value as '" + port_text + "'"};
    long value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || value > 65535) throw ParseFailure{"port out of range 0-65535"};
    out.port = value;
  }
  return out;
}

files::Fd open_socket() {
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw NetError{std::strerror(errno)};
  return fd;
}

// Waits for `events` until the time limit; throws TimedOut when it runs out.
void wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return;
    if (r == 0) throw TimedOut{};
    if (errno != EINTR) throw NetError{std::strerror(errno)};
  }
}

in_addr resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    throw NetError{rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc)};
  }
  in_addr addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return addr;
}

void connect_to(const files::Fd& s, in_addr addr, int port, int timeout_ms) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
  if (errno != EINPROGRESS && errno != EINTR) throw NetError{std::strerror(errno)};
  wait_ready(s.get(), POLLOUT, timeout_ms);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == ETIMEDOUT) throw TimedOut{};
  if (err != 0) throw NetError{std::strerror(err)};
}

void send_all(const files::Fd& s, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    wait_ready(s.get(), POLLOUT, timeout_ms);
    ssize_t n = ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw NetError{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Up to 1024 bytes, read until the status line is whole: a server may send it in pieces. A line
// feed ends it, with or without the carriage return before it; waiting for more would only
// wait for the time limit on a server that keeps the connection open.
std::string receive_status(const files::Fd& s, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string buf;
  while (buf.size() < kMaxAnswer && buf.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    try {
      wait_ready(s.get(), POLLIN, static_cast<int>(std::max<long>(0, left.count())));
    } catch (const TimedOut&) {
      if (buf.empty()) throw;
      break;  // judge what came
    }
    char chunk[kMaxAnswer];
    ssize_t n = ::recv(s.get(), chunk, kMaxAnswer - buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw NetError{std::strerror(errno)};
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return buf;
}

long status_code(const std::string& answer) {
  if (!utf8::is_valid(answer)) throw ParseFailure{"the answer is not valid UTF-8"};
  std::string line = answer.substr(0, answer.find("\r\n"));
  // Split at every single blank: two blanks in a row make an empty field.
  std::size_t first = line.find(' ');
  if (first == std::string::npos) throw ParseFailure{"no status code in the status line"};
  std::string field = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
  std::string_view digits = text::trim(field);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    throw ParseFailure{"invalid status code '" + field + "'"};
  }
  return value;
}

}  // namespace

bool HostMessage::check_website_port_connectivity(const std::string& url,
                                                  std::chrono::milliseconds timeout) {
  const int timeout_ms = static_cast<int>(timeout.count());
  std::string shown = url;
  try {
    MirrorUrl u = split_url(url);
    shown = u.text;
    int port = u.port && *u.port != 0 ? static_cast<int>(*u.port) : (u.scheme == "http" ? 80 : 443);
    if (u.host.empty()) throw NetError{"the URL names no host"};
    in_addr addr = resolve(u.host);
    const files::Fd s = open_socket();
    connect_to(s, addr, port, timeout_ms);
    std::string path = u.path.empty() ? "/" : u.path;
    send_all(s, "HEAD " + path + " HTTP/1.1\r\nHost: " + u.host + "\r\n\r\n", timeout_ms);
    long status = status_code(receive_status(s, timeout_ms));
    if (status >= 200 && status < 500) {
      std::cout << "源 " << shown << " 响应正常（状态码 " << status << "）" << std::endl;
      return true;
    }
    std::cout << "源 " << shown << " 返回非预期状态码 " << status << std::endl;
    return false;
  } catch (const TimedOut&) {
    std::cout << "[超时] 连接源 " << shown << " 超时" << std::endl;
  } catch (const NetError& e) {
    std::cout << "[错误] 无法连接源 " << shown << ": " << e.what << std::endl;
  } catch (const ParseFailure& e) {
    std::cout << "[错误] 解析响应失败: " << e.what << std::endl;
  }
  return false;
}

}  // namespace velm
