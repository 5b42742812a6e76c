#include "socks_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ascii.h"
#include "file_io.h"
#include "unique_fd.h"

namespace skimrook {

namespace {

// SOCKS5 reply codes (RFC 1928).
constexpr unsigned char kGeneralFailure = 1;
constexpr unsigned char kNotAllowed = 2;
constexpr unsigned char kCommandNotSupported = 7;
constexpr unsigned char kAddressNotSupported = 8;

// A handshake that stalls this long is dropped; the tunnel itself has no time limit.
constexpr int kHandshakeLimitMs = 60000;

// Waits for `events` on fd, or for the relay to stop; false on stop, error or the limit.
bool wait_ready(int fd, short events, int wake, int limit_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

bool read_exact(int fd, void* buf, size_t size, int wake) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, wake, kHandshakeLimitMs)) return false;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The protocol's bytes as the descriptor helpers take them.
std::string_view as_chars(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

bool send_reply(int fd, unsigned char code) {
  const unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return write_all(fd, as_chars(r, sizeof r));
}

// A TCP connection to the proxy itself (its own address may be a name such as "localhost"; that
// is the one name resolved here, never a page's).
UniqueFd connect_upstream(const SocksProxyAddress& proxy) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(proxy.port);
  if (::getaddrinfo(proxy.host.c_str(), port.c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd fd;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) continue;
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Greets the proxy, authenticating with the user name and password when there are any (offering
// no authentication as well, so that a proxy without accounts still serves).
bool greet_upstream(int fd, const SocksProxyAddress& proxy, int wake) {
  std::vector<unsigned char> hello = {5, 1, 0};
  if (proxy.username) hello = {5, 2, 0, 2};
  if (!write_all(fd, as_chars(hello.data(), hello.size()))) return false;
  unsigned char choice[2];
  if (!read_exact(fd, choice, 2, wake) || choice[0] != 5) return false;
  if (choice[1] == 0) return true;
  if (choice[1] != 2 || !proxy.username) return false;
  const std::string& user = *proxy.username;
  if (user.size() > 255 || proxy.password.size() > 255) return false;
  std::vector<unsigned char> auth = {1, static_cast<unsigned char>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.push_back(static_cast<unsigned char>(proxy.password.size()));
  auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
  if (!write_all(fd, as_chars(auth.data(), auth.size()))) return false;
  unsigned char status[2];
  return read_exact(fd, status, 2, wake) && status[1] == 0;
}

// Reads the rest of a SOCKS5 address after its type byte, port included, appending it to `raw`.
bool read_address(int fd, unsigned char type, std::vector<unsigned char>& raw, std::string& host, int wake) {
  size_t size = 0;
  if (type == 1) {
    size = 4;
  } else if (type == 4) {
    size = 16;
  } else if (type == 3) {
    unsigned char len = 0;
    if (!read_exact(fd, &len, 1, wake)) return false;
    raw.push_back(len);
    size = len;
  } else {
    return false;
  }
  const size_t start = raw.size();
  raw.resize(start + size + 2);
  if (!read_exact(fd, raw.data() + start, size + 2, wake)) return false;
  const unsigned char* a = raw.data() + start;
  if (type == 3) {
    host.assign(reinterpret_cast<const char*>(a), size);
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(type == 1 ? AF_INET : AF_INET6, a, text, sizeof text);
    host = text;
  }
  return true;
}

// Copies both ways until either side closes or the relay stops.
void splice(int a, int b, int wake) {
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN) != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      if (!write_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

}  // namespace

const std::vector<std::string>& browser_background_hosts() {
  static const std::vector<std::string> hosts = {
      // Lists the signed-in Google accounts when a profile's network comes up; no switch stops it.
      "accounts.google.com",
  };
  return hosts;
}

SocksRelay::SocksRelay(SocksProxyAddress upstream, std::vector<std::string> refused_hosts)
    : upstream_(std::move(upstream)), refused_hosts_(std::move(refused_hosts)) {
  for (auto& h : refused_hosts_) h = ascii_lower(h);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) {
    throw std::runtime_error(std::string("Cannot start the browser's proxy relay: ") + std::strerror(errno));
  }
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) {
    throw std::runtime_error(std::string("Cannot start the browser's proxy relay: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int listener = listener_.get();
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("Cannot start the browser's proxy relay: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SocksRelay::~SocksRelay() { stop(); }

std::string SocksRelay::proxy_server() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> SocksRelay::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void SocksRelay::stop() {
  if (stopped_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  listener_.reset();
  wake_.reset();
}

void SocksRelay::accept_loop() {
  for (;;) {
    if (!wait_ready(listener_.get(), POLLIN, wake_.get(), -1)) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client = std::move(client)] { serve(client.get()); });
  }
}

bool SocksRelay::is_refused(std::string_view host) const {
  std::string h = ascii_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();  // "accounts.google.com." is the same host
  return std::find(refused_hosts_.begin(), refused_hosts_.end(), h) != refused_hosts_.end();
}

void SocksRelay::serve(int client) {
  // The browser's greeting: it offers no authentication, and that is all the relay takes.
  unsigned char head[2];
  if (!read_exact(client, head, 2, wake_.get()) || head[0] != 5) return;
  std::vector<unsigned char> methods(head[1]);
  if (!methods.empty() && !read_exact(client, methods.data(), methods.size(), wake_.get())) return;
  if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
    const unsigned char none[2] = {5, 0xff};
    (void)write_all(client, as_chars(none, 2));
    return;
  }
  const unsigned char choice[2] = {5, 0};
  if (!write_all(client, as_chars(choice, 2))) return;

  unsigned char request[4];
  if (!read_exact(client, request, 4, wake_.get()) || request[0] != 5) return;
  if (request[1] != 1) {
    send_reply(client, kCommandNotSupported);
    return;
  }
  std::vector<unsigned char> raw(request, request + 4);
  raw[2] = 0;
  std::string host;
  if (!read_address(client, request[3], raw, host, wake_.get())) {
    send_reply(client, kAddressNotSupported);
    return;
  }
  if (is_refused(host)) {
    const size_t n = raw.size();
    const int port = (raw[n - 2] << 8) | raw[n - 1];
    {
      std::lock_guard lock(mutex_);
      refused_.push_back(host + ":" + std::to_string(port));
    }
    send_reply(client, kNotAllowed);
    return;
  }

  UniqueFd upstream = connect_upstream(upstream_);
  if (upstream.get() < 0 || !greet_upstream(upstream.get(), upstream_, wake_.get()) ||
      !write_all(upstream.get(), as_chars(raw.data(), raw.size()))) {
    send_reply(client, kGeneralFailure);
    return;
  }
  // The proxy's reply goes back to the browser as it came, bound address and all.
  unsigned char reply_head[4];
  if (!read_exact(upstream.get(), reply_head, 4, wake_.get()) || reply_head[0] != 5) {
    send_reply(client, kGeneralFailure);
    return;
  }
  std::vector<unsigned char> reply(reply_head, reply_head + 4);
  std::string bound;
  if (!read_address(upstream.get(), reply_head[3], reply, bound, wake_.get())) {
    send_reply(client, kGeneralFailure);
    return;
  }
  if (!write_all(client, as_chars(reply.data(), reply.size())) || reply_head[1] != 0) return;
  splice(client, upstream.get(), wake_.get());
}

}  // namespace skimrook
