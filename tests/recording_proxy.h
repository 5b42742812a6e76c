#pragma once
// A SOCKS5 proxy for tests that writes down what it is asked: every CONNECT target (host and port,
// exactly as the client sent them) and the user name and password the client offered. It resolves
// host names only from its own table (so a test site can have real-looking names that lead to
// loopback, and nothing is ever looked up outside), and it connects out from an exit address of
// the test's choice: with 127.0.0.2 a server can tell proxied clients from direct ones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"

namespace skimrook::test {

class RecordingProxy {
 public:
  struct Options {
    std::string listen_address = "127.0.0.1";
    // Outgoing connections are bound to this address before they connect.
    std::string exit_address = "127.0.0.2";
    // Host names the proxy knows, each to an IPv4 address. Other names are refused as unreachable;
    // IPv4 literals are connected to as they are.
    std::map<std::string, std::string> hosts;
  };

  // One CONNECT request, whether or not it could be served.
  struct Request {
    std::string host;  // as sent: a name, or an address in text form
    int port = 0;
    bool offered_password = false;  // the client chose user name and password authentication
    std::string username;
    std::string password;
    bool connected = false;  // the proxy reached the target
  };

  RecordingProxy() : RecordingProxy(Options{}) {}
  explicit RecordingProxy(Options options) : options_(std::move(options)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (wake_ < 0 || listener_ < 0) throw std::runtime_error("recording proxy: no socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = ipv4(options_.listen_address, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("recording proxy: cannot listen on " + options_.listen_address);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingProxy() { stop(); }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "socks5://" + options_.listen_address + ":" + std::to_string(port_); }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Every "host:port" asked for.
  [[nodiscard]] std::set<std::string> targets() const {
    std::set<std::string> out;
    for (const auto& r : requests()) out.insert(r.host + ":" + std::to_string(r.port));
    return out;
  }
  // Every host name or address asked for.
  [[nodiscard]] std::set<std::string> hosts() const {
    std::set<std::string> out;
    for (const auto& r : requests()) out.insert(r.host);
    return out;
  }
  // Every user name offered (empty when a request offered none).
  [[nodiscard]] std::set<std::string> usernames() const {
    std::set<std::string> out;
    for (const auto& r : requests()) out.insert(r.username);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Closes the listener and every open connection, and waits for their threads.
  void stop() {
    if (stopped_.exchange(true)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listener_);
    ::close(wake_);
  }

 private:
  static sockaddr_in ipv4(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
      throw std::runtime_error("recording proxy: not an IPv4 address: " + address);
    }
    return addr;
  }

  // Waits until fd is ready for `events` or the proxy stops; false on stop or after 10 s (a hang
  // guard for clients that stall during the handshake).
  bool wait(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, 10000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }

  bool read_exact(int fd, void* buf, size_t size) const {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
      if (!wait(fd, POLLIN)) return false;
      const ssize_t n = ::recv(fd, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // The protocol's bytes, through the program's own whole-write helper.
  static bool send_bytes(int fd, const void* buf, size_t size) {
    return skimrook::write_all(fd, std::string_view(static_cast<const char*>(buf), size));
  }

  static bool reply(int fd, unsigned char code) {
    const unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    return send_bytes(fd, r, sizeof r);
  }

  void accept_loop() {
    for (;;) {
      if (!wait(listener_, POLLIN)) {
        if (stopped_) return;
        continue;  // the handshake guard does not apply to the listener
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // Size-prefixed field of the RFC 1929 sub-negotiation.
  bool read_field(int fd, std::string& out) const {
    unsigned char len = 0;
    if (!read_exact(fd, &len, 1)) return false;
    out.resize(len);
    return len == 0 || read_exact(fd, out.data(), len);
  }

  void serve(int client) {
    unsigned char head[2];
    if (!read_exact(client, head, 2) || head[0] != 5) return;
    std::vector<unsigned char> methods(head[1]);
    if (!methods.empty() && !read_exact(client, methods.data(), methods.size())) return;
    Request req;
    // A client that offers a user name gets asked for it: that is what the tests look at.
    req.offered_password = std::find(methods.begin(), methods.end(), 2) != methods.end();
    const bool no_auth = std::find(methods.begin(), methods.end(), 0) != methods.end();
    if (req.offered_password) {
      const unsigned char choice[2] = {5, 2};
      if (!send_bytes(client, choice, 2)) return;
      unsigned char version = 0;
      if (!read_exact(client, &version, 1) || version != 1) return;
      if (!read_field(client, req.username) || !read_field(client, req.password)) return;
      const unsigned char ok[2] = {1, 0};
      if (!send_bytes(client, ok, 2)) return;
    } else if (no_auth) {
      const unsigned char choice[2] = {5, 0};
      if (!send_bytes(client, choice, 2)) return;
    } else {
      const unsigned char none[2] = {5, 0xff};
      send_bytes(client, none, 2);
      return;
    }

    unsigned char cmd[4];
    if (!read_exact(client, cmd, 4) || cmd[0] != 5) return;
    std::optional<std::string> address;
    if (cmd[3] == 1) {
      unsigned char a[4];
      if (!read_exact(client, a, 4)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a, text, sizeof text);
      req.host = text;
      address = req.host;
    } else if (cmd[3] == 3) {
      if (!read_field(client, req.host)) return;
      if (auto it = options_.hosts.find(req.host); it != options_.hosts.end()) {
        address = it->second;
      } else {
        in_addr probe{};
        if (::inet_pton(AF_INET, req.host.c_str(), &probe) == 1) address = req.host;
      }
    } else if (cmd[3] == 4) {
      unsigned char a[16];
      if (!read_exact(client, a, 16)) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, a, text, sizeof text);
      req.host = std::string("[") + text + "]";
    } else {
      return;
    }
    unsigned char port_bytes[2];
    if (!read_exact(client, port_bytes, 2)) return;
    req.port = (port_bytes[0] << 8) | port_bytes[1];

    const size_t index = record(req);
    if (cmd[1] != 1) {
      reply(client, 7);  // only CONNECT
      return;
    }
    if (!address) {
      reply(client, 4);  // host unreachable: a name the table does not know
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0) {
      reply(client, 1);
      return;
    }
    sockaddr_in from = ipv4(options_.exit_address, 0);
    sockaddr_in to = ipv4(*address, req.port);
    if (::bind(upstream, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(upstream);
      reply(client, 5);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      requests_[index].connected = true;
    }
    if (reply(client, 0)) relay(client, upstream);
    ::close(upstream);
  }

  size_t record(const Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    return requests_.size() - 1;
  }

  // Copies both ways until either side closes or the proxy stops.
  void relay(int a, int b) const {
    char buf[65536];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[2].revents & POLLIN) != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (got <= 0) return;
        if (!send_bytes(fds[1 - i].fd, buf, static_cast<size_t>(got))) return;
      }
    }
  }

  Options options_;
  int wake_ = -1;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace skimrook::test
