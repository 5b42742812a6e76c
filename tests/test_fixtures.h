#pragma once
// Shared test fixtures: a sandbox folder per test, polling with a bound, refused loopback ports,
// helper processes owned by PID (microsocks, tor), and an in-process HTTP server on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace skimrook::test {

// A fresh folder made per use and removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skimrook-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `done` every `poll` for at most `limit`; returns its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An HTML page titled `title` with the title as its heading, a paragraph with a link to each of
// `hrefs` (the link's text is its address), and `extra` at the end of its body.
inline std::string html_page(const std::string& title, const std::vector<std::string>& hrefs,
                             const std::string& extra = "") {
  std::string body = "<!doctype html><html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>";
  for (const auto& h : hrefs) body += "<p><a href=\"" + h + "\">" + h + "</a></p>";
  return body + extra + "</body></html>";
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every regular file under `dir`, at any depth; none when `dir` does not exist.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

// A loopback port held bound but never listening: a connection to it is refused, and no other
// program can take the port while the object lives. (A port found free and let go again can be
// taken by a test running in parallel before it is used.)
class ClosedPort {
 public:
  explicit ClosedPort(const char* address = "127.0.0.1") : address_(address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    inet_pton(AF_INET, address, &addr.sin_addr);
    // No SO_REUSEADDR: with it another socket could bind the same port.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string address_;
};

// True once child `pid` has ended; the child is left for its owner to reap.
inline bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// TCP ports process `pid` listens on: its socket inodes looked up in the kernel's socket tables.
inline std::vector<int> listening_ports(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(base + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A") continue;  // TCP_LISTEN
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Waits until process `pid` listens on a TCP port and returns the port. A helper started with
// port 0 binds a port of the kernel's choosing; this is how its fixture learns which one.
inline int wait_for_listening_port(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The child also holds the listening sockets it inherited from this process (before its exec,
    // or any not marked close-on-exec); those are not its own.
    const auto inherited = listening_ports(getpid());
    for (const int port : listening_ports(pid)) {
      if (std::find(inherited.begin(), inherited.end(), port) == inherited.end()) return port;
    }
    if (has_exited(pid)) throw std::runtime_error("helper exited before listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("helper did not listen within the hang guard");
}

// The control port a tor started with "ControlPort 127.0.0.1:auto" and "ControlPortWriteToFile
// `file`" chose, once it has written the file ("PORT=127.0.0.1:N").
inline int wait_for_tor_control_port(pid_t pid, const std::filesystem::path& file,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = read_text(file);
    const auto colon = text.rfind(':');
    if (text.rfind("PORT=", 0) == 0 && colon != std::string::npos && text.back() == '\n') {
      return std::stoi(text.substr(colon + 1));
    }
    if (has_exited(pid)) throw std::runtime_error("tor exited before opening its control port");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("tor did not open its control port within the hang guard");
}

inline bool port_accepts(int port, const char* address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

inline bool wait_for_port(int port, const char* address = "127.0.0.1",
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (port_accepts(port, address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A helper program run for a test and ended by its own PID (SIGTERM, then SIGKILL) when the
// object goes away.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test even when the test process dies without cleaning up (a crash, a
      // sanitizer abort), so no daemon is left holding ctest's output pipe.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// microsocks listening on `address` on a port of its own choosing, connecting out from
// `outgoing` (127.0.0.2 lets a fixture tell proxied connections from direct ones). With `log`, its
// output (one line per connection it makes) goes to that file.
class Microsocks {
 public:
  explicit Microsocks(const char* address = "127.0.0.1", const char* outgoing = nullptr, const std::string& log = "")
      : address_(address),
        process_(command(address, outgoing != nullptr ? outgoing : address, log)),
        port_(wait_for_listening_port(process_.pid())) {}
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "socks5://" + address_ + ":" + std::to_string(port_); }
  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> command(const std::string& address, const std::string& outgoing,
                                          const std::string& log) {
    if (log.empty()) return {"microsocks", "-i", address, "-p", "0", "-b", outgoing};
    return {"sh", "-c", "exec microsocks -i " + address + " -p 0 -b " + outgoing + " >'" + log + "' 2>&1"};
  }

  std::string address_;
  Process process_;
  int port_;
};

// Sets environment variables for the object's life (child processes started meanwhile inherit
// them) and puts the earlier values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Counts the requests that a server's handlers hold at once. Each enter() waits, up to a hang
// guard, until `meet` requests are inside together: requests sent side by side meet there, while
// requests sent one at a time would each wait out the guard.
class InFlightMeter {
 public:
  explicit InFlightMeter(int meet = 1) : meet_(meet) {}
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    peak_ = std::max(peak_, ++inside_);
    if (inside_ >= meet_) {
      ++meetings_;  // releases those waiting, even if some of them leave before the others wake
      cv_.notify_all();
      return;
    }
    const long long meeting = meetings_;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return meetings_ != meeting; });
  }
  void leave() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
  }
  // The most requests inside at once since the last reset.
  [[nodiscard]] int peak() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void reset(int meet) {
    const std::lock_guard<std::mutex> lock(mutex_);
    meet_ = meet;
    peak_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int meet_;
  int inside_ = 0;
  int peak_ = 0;
  long long meetings_ = 0;
};

// httplib::Server on 127.0.0.1 and a free port, listening on its own thread for the object's life.
class LocalServer {
 public:
  // Each kept-alive connection holds one of the server's threads until it closes. A run's client
  // keeps up to six connections beside the browser's own, more than the library's default of
  // eight threads would serve without making later connections wait.
  LocalServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  }
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return server_; }

  // Call after registering handlers.
  void start(const char* address = "127.0.0.1") {
    port_ = server_.bind_to_any_port(address);
    if (port_ <= 0) throw std::runtime_error("server bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    address_ = address;
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string address_ = "127.0.0.1";
};

}  // namespace skimrook::test
