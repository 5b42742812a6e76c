#pragma once
// A real redis-server for a test: a child process on a loopback port of its own, keeping its
// data in a folder of its own with every write synced to its append-only file, so that a test can
// stop or kill it, start it again on the same port and folder, and find its data come back.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_fixtures.h"

namespace skimrook::test {

class RedisServer {
 public:
  // Starts the server at once; with `password`, it asks every connection for it.
  explicit RedisServer(std::optional<std::string> password = std::nullopt) : password_(std::move(password)) { start(); }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server, once it is not running, and returns when it answers PING. The first start
  // chooses a free port; every later one uses that port and the same folder again.
  void start() {
    if (process_) return;
    if (port_ != 0) {
      if (launch(port_) == Outcome::kPortTaken) {
        throw std::runtime_error("redis-server cannot listen on its port " + std::to_string(port_) +
                                 " again: another program took it meanwhile");
      }
      return;
    }
    // A port found free can be taken by another test before the server binds it; then another
    // port is chosen.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = ClosedPort().port();
      if (launch(port) == Outcome::kReady) {
        port_ = port;
        return;
      }
    }
    throw std::runtime_error("redis-server found no free loopback port in 20 tries");
  }

  // SIGTERM, which lets the server finish its append-only file, and SIGKILL if it has not ended
  // within a bound; returns once it is reaped.
  void stop() { process_.reset(); }

  // SIGKILL at once, as a machine that loses power; returns once it is reaped.
  void kill() {
    if (!process_) return;
    ::kill(process_->pid(), SIGKILL);
    process_.reset();  // reaps it; the SIGTERM that Process sends first reaches only the dead child
  }

  [[nodiscard]] bool running() const { return process_.has_value(); }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }
  [[nodiscard]] std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::string log() const { return read_text(dir_ / "redis.log"); }

 private:
  enum class Outcome { kReady, kPortTaken };

  std::vector<std::string> command(int port) const {
    // Loopback only; every write synced to the append-only file, no snapshots; a full memory
    // refuses writes instead of dropping keys.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"--bind", "127.0.0.1"},
        {"--port", std::to_string(port)},
        {"--dir", dir_.path().string()},
        {"--appendonly", "yes"},
        {"--appendfsync", "always"},
        {"--maxmemory-policy", "noeviction"},
        {"--save", ""},
        {"--daemonize", "no"},
        {"--protected-mode", "yes"},
        {"--logfile", (dir_ / "redis.log").string()},
    };
    std::vector<std::string> argv = {"/usr/bin/redis-server"};
    for (const auto& [name, value] : options) {
      argv.push_back(name);
      argv.push_back(value);
    }
    if (password_) {
      argv.emplace_back("--requirepass");
      argv.push_back(*password_);
    }
    return argv;
  }

  // Starts the server on `port` and waits until it answers PING. kPortTaken when it ended because
  // another program holds the port; throws, with what it logged, when it fails otherwise.
  Outcome launch(int port) {
    const std::size_t log_before = log().size();
    process_.emplace(command(port));
    const pid_t pid = process_->pid();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (has_exited(pid)) {
        process_.reset();
        const std::string text = log().substr(std::min(log_before, log().size()));
        if (text.find("Address already in use") != std::string::npos) return Outcome::kPortTaken;
        throw std::runtime_error("redis-server ended before it answered; its log:\n" + text);
      }
      // Only a port this very process listens on is the server's: another program's answer on it
      // must not pass for this one's.
      const auto ports = listening_ports(pid);
      if (std::find(ports.begin(), ports.end(), port) != ports.end() && answers_ping(port)) {
        return Outcome::kReady;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.reset();
    throw std::runtime_error("redis-server did not answer PING within the hang guard");
  }

  // Whether the server on `port` answers PING with PONG (not "-LOADING" while it reads its
  // append-only file). Speaks the protocol over a plain socket, apart from the client under test.
  [[nodiscard]] bool answers_ping(int port) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{};
    limit.tv_sec = 5;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string request;
    std::string expected = "+PONG\r\n";
    if (password_) {
      request += "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password_->size()) + "\r\n" + *password_ + "\r\n";
      expected = "+OK\r\n" + expected;
    }
    request += "*1\r\n$4\r\nPING\r\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // Every reply here is one line: as many lines as requests, or the server's time is up.
      const auto lines = static_cast<std::ptrdiff_t>(password_ ? 2 : 1);
      char buffer[512];
      while (std::count(answer.begin(), answer.end(), '\n') < lines) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    return answer == expected;
  }

  std::optional<std::string> password_;
  TempDir dir_;
  int port_ = 0;
  std::optional<Process> process_;  // after dir_, so that the server ends before its folder goes
};

}  // namespace skimrook::test
