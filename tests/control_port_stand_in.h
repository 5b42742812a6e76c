#pragma once
// A scripted stand-in for Tor's control port on 127.0.0.1 (bound to port 0, so parallel tests never
// collide): it reads command lines, records them, and answers each with what the test's handler
// says. One connection is served at a time, which is all a controller here ever opens at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace skimrook::test {

class ControlPortStandIn {
 public:
  // Given one command line (without its CRLF), returns the raw bytes to send back (CRLFs
  // included); nullopt hangs up.
  using Handler = std::function<std::optional<std::string>(const std::string& line)>;

  explicit ControlPortStandIn(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("control port stand-in: setup failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ControlPortStandIn() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  ControlPortStandIn(const ControlPortStandIn&) = delete;
  ControlPortStandIn& operator=(const ControlPortStandIn&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Every command line received so far, in order.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Waits for `fd` to be readable; false when the stand-in is being stopped.
  [[nodiscard]] bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (readable(listener_)) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      talk(conn);
      ::close(conn);
    }
  }

  void talk(int conn) {
    std::string buffer;
    while (readable(conn)) {
      char chunk[4096];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        const std::optional<std::string> reply = handler_(line);
        if (!reply) return;
        if (::send(conn, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// What a Tor-like stand-in says: its authentication methods, its cookie (for SAFECOOKIE), its
// bootstrap phase and its SOCKS ports. Commands it does not know get "510".
struct TorLikeScript {
  std::string methods = "SAFECOOKIE";
  std::string cookie_file{};       // as named in PROTOCOLINFO; empty: not named
  std::string cookie{};            // the 32 bytes the SAFECOOKIE answers are made with
  bool wrong_server_hash = false;  // answer AUTHCHALLENGE with a hash made from another cookie
  std::function<std::string()> bootstrap_phase = [] {
    return std::string("NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"");
  };
  std::vector<std::string> socks_ports{};  // GETCONF SocksPort values; none: Tor's default
};

inline std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

inline std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hmac_sha256_of(std::string_view key, const std::string& message) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A handler that speaks the commands the program sends the way Tor does.
inline ControlPortStandIn::Handler tor_like(TorLikeScript script) {
  auto pending_message = std::make_shared<std::string>();  // cookie + both nonces, for AUTHENTICATE
  return [script = std::move(script), pending_message](const std::string& line) -> std::optional<std::string> {
    if (line == "PROTOCOLINFO 1") {
      std::string auth = "250-AUTH METHODS=" + script.methods;
      if (!script.cookie_file.empty()) auth += " COOKIEFILE=\"" + script.cookie_file + "\"";
      return "250-PROTOCOLINFO 1\r\n" + auth + "\r\n250-VERSION Tor=\"0.4.9.0\"\r\n250 OK\r\n";
    }
    if (line.starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
      const std::string client_nonce = bytes_of_hex(line.substr(25));
      const std::string server_nonce(32, 'N');
      const std::string cookie = script.wrong_server_hash ? std::string(32, 'W') : script.cookie;
      *pending_message = script.cookie + client_nonce + server_nonce;
      const std::string server_hash = hmac_sha256_of("Tor safe cookie authentication server-to-controller hash",
                                                     cookie + client_nonce + server_nonce);
      return "250 AUTHCHALLENGE SERVERHASH=" + hex_of(server_hash) + " SERVERNONCE=" + hex_of(server_nonce) + "\r\n";
    }
    if (line.starts_with("AUTHENTICATE")) {
      if (line == "AUTHENTICATE" && script.methods.find("NULL") != std::string::npos) return "250 OK\r\n";
      const std::string expected =
          hex_of(hmac_sha256_of("Tor safe cookie authentication controller-to-server hash", *pending_message));
      if (!pending_message->empty() && line == "AUTHENTICATE " + expected) return "250 OK\r\n";
      return std::nullopt;  // Tor hangs up on a failed authentication
    }
    if (line == "GETINFO status/bootstrap-phase") {
      return "250-status/bootstrap-phase=" + script.bootstrap_phase() + "\r\n250 OK\r\n";
    }
    if (line == "GETCONF SocksPort") {
      if (script.socks_ports.empty()) return std::string("250 SocksPort\r\n");
      std::string reply;
      for (std::size_t i = 0; i < script.socks_ports.size(); ++i) {
        reply +=
            (i + 1 < script.socks_ports.size() ? "250-SocksPort=" : "250 SocksPort=") + script.socks_ports[i] + "\r\n";
      }
      return reply;
    }
    if (line == "SIGNAL NEWNYM") return "250 OK\r\n";
    if (line == "QUIT") return std::string("250 closing connection\r\n");
    return "510 Unrecognized command \"" + line.substr(0, line.find(' ')) + "\"\r\n";
  };
}

}  // namespace skimrook::test
